#pragma once
// One print destination as the program describes it, and how it is derived from what CUPS
// reports for the destination.

#include <cups/cups.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tembra {

enum class PrinterState { Idle, Offline, Paused, Printing, Unknown };

// "idle", "offline", "paused", "printing", "unknown".
const char* printer_state_text(PrinterState state);

struct PrinterInfo {
    std::string name;         // trimmed "printer-info"
    std::string system_name;  // the queue name
    std::string driver_name;  // "printer-make-and-model"
    std::string uri;          // "printer-uri-supported"
    std::string port_name;    // "device-uri"
    std::string processor;    // always empty
    std::string data_type;    // "media"
    std::string description;  // always empty
    std::string location;     // "printer-location"
    bool is_default = false;
    bool is_shared = false;
    PrinterState state = PrinterState::Unknown;
    std::vector<std::string> state_reasons;

    bool operator==(const PrinterInfo&) const = default;
};

// The record with its thirteen keys in declared order (name, systemName, ..., stateReasons).
ordered_json to_ordered_json(const PrinterInfo& printer);

// Builds the record of one destination: its queue name, its default flag and its options.
// Never fails: absent attributes give empty texts, invalid UTF-8 is replaced by U+FFFD.
PrinterInfo printer_from_destination(const cups_dest_t& dest);

// The destination's "printer-info" decoded and trimmed, as `name` holds it.
std::string destination_display_name(const cups_dest_t& dest);

// Text helpers behind the derivation.

// "printer-state-reasons" split at ",", empty pieces dropped; ["none"] when nothing remains.
std::vector<std::string> split_state_reasons(std::string_view text);
// "printer-state" as an unsigned decimal (one optional "+", leading zeros allowed); anything
// unreadable or beyond 64 bits is 0.
std::uint64_t parse_state_number(std::string_view text);
PrinterState derive_printer_state(const std::vector<std::string>& reasons, std::string_view state_number);

}  // namespace tembra
