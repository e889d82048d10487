#pragma once
// The commands of the print pipeline: connection status, manual reconnect, printer sync, test
// prints, the web UI's render answers and its word that it listens for render requests.

#include "commands/registry.h"

namespace tembra {

void register_print_commands(CommandRegistry& registry);

}  // namespace tembra
