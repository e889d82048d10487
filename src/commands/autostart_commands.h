#pragma once
// The launch-at-login commands: `get_auto_start_enabled` and `set_auto_start`.

#include "commands/registry.h"

namespace tembra {

void register_autostart_commands(CommandRegistry& registry);

}  // namespace tembra
