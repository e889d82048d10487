#include "printing/printer_info.h"

#include "common/text.h"

#include <limits>

namespace tembra {

namespace {

std::string option_text(const cups_dest_t& dest, const char* name) {
    if (dest.num_options <= 0 || dest.options == nullptr) return {};
    const char* value = cupsGetOption(name, dest.num_options, dest.options);
    return value ? utf8_lossy(value) : std::string();
}

}  // namespace

const char* printer_state_text(PrinterState state) {
    switch (state) {
        case PrinterState::Idle: return "idle";
        case PrinterState::Offline: return "offline";
        case PrinterState::Paused: return "paused";
        case PrinterState::Printing: return "printing";
        case PrinterState::Unknown: break;
    }
    return "unknown";
}

std::vector<std::string> split_state_reasons(std::string_view text) {
    std::vector<std::string> reasons;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        if (comma > start) reasons.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    if (reasons.empty()) reasons.emplace_back("none");
    return reasons;
}

std::uint64_t parse_state_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char ch : text) {
        if (ch < '0' || ch > '9') return 0;
        auto digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (kMax - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

PrinterState derive_printer_state(const std::vector<std::string>& reasons, std::string_view state_number) {
    for (const auto& reason : reasons) {
        if (reason.find("offline-report") != std::string::npos) return PrinterState::Offline;
    }
    switch (parse_state_number(state_number)) {
        case 3: return PrinterState::Idle;
        case 4: return PrinterState::Printing;
        case 5: return PrinterState::Paused;
        default: return PrinterState::Unknown;
    }
}

std::string destination_display_name(const cups_dest_t& dest) {
    return std::string(trim_white_space(option_text(dest, "printer-info")));
}

PrinterInfo printer_from_destination(const cups_dest_t& dest) {
    PrinterInfo info;
    info.name = destination_display_name(dest);
    info.system_name = dest.name ? utf8_lossy(dest.name) : std::string();
    info.driver_name = option_text(dest, "printer-make-and-model");
    info.uri = option_text(dest, "printer-uri-supported");
    info.port_name = option_text(dest, "device-uri");
    info.data_type = option_text(dest, "media");
    info.location = option_text(dest, "printer-location");
    info.is_default = dest.is_default == 1;
    info.is_shared = option_text(dest, "printer-is-shared") == "true";
    info.state_reasons = split_state_reasons(option_text(dest, "printer-state-reasons"));
    info.state = derive_printer_state(info.state_reasons, option_text(dest, "printer-state"));
    return info;
}

ordered_json to_ordered_json(const PrinterInfo& printer) {
    ordered_json out = ordered_json::object();
    out["name"] = printer.name;
    out["systemName"] = printer.system_name;
    out["driverName"] = printer.driver_name;
    out["uri"] = printer.uri;
    out["portName"] = printer.port_name;
    out["processor"] = printer.processor;
    out["dataType"] = printer.data_type;
    out["description"] = printer.description;
    out["location"] = printer.location;
    out["isDefault"] = printer.is_default;
    out["isShared"] = printer.is_shared;
    out["state"] = printer_state_text(printer.state);
    out["stateReasons"] = printer.state_reasons;
    return out;
}

}  // namespace tembra
