#pragma once
#include "commands/registry.h"

namespace tembra {
CommandAnswer open_external_url(Call& call);
void register_core_commands(CommandRegistry& registry);
}  // namespace tembra
