#pragma once
// The commands of the print pipeline: connection status, manual reconnect, printer sync, test
// prints and the web UI's render answers.

#include "commands/registry.h"

namespace tembra {

void register_print_commands(CommandRegistry& registry);

}  // namespace tembra
