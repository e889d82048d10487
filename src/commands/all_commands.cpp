#include "commands/auth_commands.h"
#include "commands/autostart_commands.h"
#include "commands/core_commands.h"
#include "commands/print_commands.h"
#include "commands/printing_commands.h"
#include "commands/registry.h"

namespace tembra {

// Each module adds its commands here, one registration call per module.
void register_all_commands(CommandRegistry& registry) {
    register_core_commands(registry);
    register_auth_commands(registry);
    register_printing_commands(registry);
    register_print_commands(registry);
    register_autostart_commands(registry);
}

}  // namespace tembra
