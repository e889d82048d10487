#include "sync/printer_list.h"

#include "printing/local_printers.h"

namespace tembra {

std::vector<json> list_printers_for_sync() {
    std::vector<json> out;
    for (const PrinterInfo& printer : list_local_printers()) out.push_back(json(to_ordered_json(printer)));
    return out;
}

}  // namespace tembra
