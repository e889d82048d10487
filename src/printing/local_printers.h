#pragma once
// The computer's print destinations: listing, the default, a destination by name, and raw job
// submission. Every call blocks for the CUPS round trip (bounded in time) and keeps nothing
// between calls: each fetches a fresh destination list and frees it before returning, so calls
// from several threads need no lock. Callers run these on the runtime's blocking pool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "printing/printer_backend.h"
#include "printing/printer_info.h"

namespace tembra {

// The error of a job submission; callers use only its message.
using PrintError = Error;

using PrintOption = std::pair<std::string, std::string>;

// Every destination in the order CUPS lists them, waiting at most `limit` for CUPS; fails with
// kCupsUnreachable when the scheduler cannot be reached or does not answer in time, which a
// caller must not take for a computer without printers.
Result<std::vector<PrinterInfo>> fetch_local_printers(std::chrono::milliseconds limit,
                                                      PrinterBackend& backend = cups_backend());

// Look-ups in a fetched list; null when nothing matches.
// The first printer whose default flag is set.
const PrinterInfo* default_printer_in(const std::vector<PrinterInfo>& printers);
// The first printer, in CUPS order, whose `name` or, failing that, whose queue name equals
// `name` byte for byte.
const PrinterInfo* printer_named_in(const std::vector<PrinterInfo>& printers, std::string_view name);

// The same over a fresh list, each waiting at most kCupsAnswerLimit. These cannot tell an
// unreachable scheduler from one without printers: they answer nothing for both.

// Every destination in the order CUPS lists them; empty when CUPS reports none or is unreachable.
std::vector<PrinterInfo> list_local_printers(PrinterBackend& backend = cups_backend());

// The first destination whose default flag is 1.
std::optional<PrinterInfo> find_default_printer(PrinterBackend& backend = cups_backend());

// The first destination, in CUPS order, whose trimmed "printer-info" or, failing that, whose
// queue name equals `name` byte for byte.
std::optional<PrinterInfo> find_printer_by_name(std::string_view name, PrinterBackend& backend = cups_backend());

// The destination whose queue name is `queue`, byte for byte.
std::optional<PrinterInfo> find_printer_by_queue(std::string_view queue, PrinterBackend& backend = cups_backend());

// The `name` (trimmed "printer-info", possibly empty) of the default destination.
std::optional<std::string> find_default_printer_name(PrinterBackend& backend = cups_backend());

// Submits `data` as one job on the queue `queue`. The bytes go to a private temporary file
// (created exclusively under a unique name with mode 0600 in the system's temporary folder),
// which is removed once CUPS has taken it, whatever the outcome. Answers the CUPS job; fails
// with the operating system's text when the file cannot be written, with kCupsUnreachable when
// the scheduler does not answer, or with "cupsPrintFile: " and CUPS's words when it refuses the
// job ("cupsPrintFile: Too many active jobs.").
Result<CupsJobRef> submit_print_file(std::string_view queue, std::string_view data, std::string_view title,
                                     const std::vector<PrintOption>& options, PrinterBackend& backend = cups_backend());

}  // namespace tembra
