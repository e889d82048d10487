#pragma once
#include "commands/registry.h"

namespace tembra {
// get_printers: the computer's printers as a JSON array of printer records (declared key order).
CommandAnswer get_printers(Call& call);
void register_printing_commands(CommandRegistry& registry);
}  // namespace tembra
