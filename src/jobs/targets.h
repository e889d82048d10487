#pragma once
// The targets of a print event and the local printers they resolve to.

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "printing/printer_backend.h"

namespace tembra {

struct TargetPrinter {
    std::string device_id;
    std::string name;
};

struct ResolvedTarget {
    std::string printer;                   // the destination's name (trimmed "printer-info"), as reported
    std::optional<std::string> requested;  // the missing target name the default stands in for
    std::string queue;                     // the queue (`systemName`) that was found: the one that prints

    bool operator==(const ResolvedTarget&) const = default;
};

// `targetPrinters` as a list of {deviceId, name} (or [deviceId, name]); the error is the
// reader's description of the fault.
Result<std::vector<TargetPrinter>> read_target_printers(const json& value);

// Keeps the targets of this device (the device id before the first "::") and resolves each
// printer name through CUPS, the default printer standing in for a missing one; a missing
// printer without a default is skipped. Each target keeps the queue it resolved to, so that two
// destinations with one description never stand in for each other. Blocking.
std::vector<ResolvedTarget> resolve_target_printers(const std::vector<TargetPrinter>& targets,
                                                    const std::string& device_id,
                                                    PrinterBackend& backend = cups_backend());

}  // namespace tembra
