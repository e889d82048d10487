#pragma once
#include <chrono>

#include "commands/registry.h"
#include "printing/printer_backend.h"

namespace tembra {
// get_printers: the computer's printers as a JSON array of printer records (declared key order).
// It runs as a task and lists on the blocking pool, waiting at most `cups_limit` for CUPS, so
// that a scheduler that does not answer never holds up the window; the answer is then the empty
// list, as for a computer without printers.
QCoro::Task<CommandAnswer> get_printers(Call call, std::chrono::milliseconds cups_limit);
void register_printing_commands(CommandRegistry& registry, std::chrono::milliseconds cups_limit = kCupsAnswerLimit);
}  // namespace tembra
