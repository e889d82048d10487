#pragma once
// The targets of a print event and the local printers they resolve to.

#include <chrono>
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
Result<std::vector<TargetPrinter>> read_target_printers(JsonRef value);

// Whether the target is meant for this device: its device id before the first "::" is
// `device_id`.
bool is_device_target(const TargetPrinter& target, const std::string& device_id);

// The requested printer names of this device's targets, in their order.
std::vector<std::string> device_target_names(const std::vector<TargetPrinter>& targets, const std::string& device_id);

// Keeps the targets of this device and resolves each printer name over one destination list
// from CUPS, the default printer standing in for a missing one; a missing printer without a
// default is skipped. Each target keeps the queue it resolved to, so that two destinations with
// one description never stand in for each other. Without a target for this device CUPS is not
// asked. Fails with kCupsUnreachable when CUPS does not answer within `limit`: then nothing is
// known of its printers, which is not the same as a printer it does not have. Blocking.
Result<std::vector<ResolvedTarget>> resolve_target_printers(const std::vector<TargetPrinter>& targets,
                                                            const std::string& device_id,
                                                            std::chrono::milliseconds limit = kCupsAnswerLimit,
                                                            PrinterBackend& backend = cups_backend());

}  // namespace tembra
