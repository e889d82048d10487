#include "commands/printing_commands.h"

#include "printing/local_printers.h"

namespace tembra {

CommandAnswer get_printers(Call&) {
    ordered_json list = ordered_json::array();
    for (const PrinterInfo& printer : list_local_printers()) list.push_back(to_ordered_json(printer));
    return answer_json(list);
}

void register_printing_commands(CommandRegistry& registry) {
    registry.add({"get_printers", RunsOn::MainThread, get_printers, {}});
}

}  // namespace tembra
