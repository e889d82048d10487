/*
 * Fetches the local printers within a time limit and turns each into a JSON value, keeping the
 * fetch order. Any fetch error is passed through unchanged.
 */
#include "sync/printer_list.h"

#include "printing/local_printers.h"

namespace tembra {

Result<std::vector<json>> list_printers_for_sync(std::chrono::milliseconds limit) {
    auto printers = fetch_local_printers(limit);
    if (!printers) return std::move(printers).take_error();
    std::vector<json> out;
    out.reserve(printers->size());
    for (const PrinterInfo& printer : *printers) out.push_back(json(to_ordered_json(printer)));
    return out;
}

}  // namespace tembra
