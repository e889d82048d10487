#include "printing/printer_info.h"

#include <limits>

namespace tembra {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The allowed range of the second byte after a lead byte (Unicode Table 3-7), and the total
// length of the sequence; length 0 marks a byte that cannot start a sequence.
struct Lead {
    int length;
    unsigned char low;
    unsigned char high;
};

Lead lead_of(unsigned char c) {
    if (c < 0x80) return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    int length = lead_of(c).length;
    if (length <= 1) {
        ++pos;
        return c;
    }
    char32_t cp = c & (0xFF >> (length + 1));
    for (int i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += length;
    return cp;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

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

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        Lead lead = lead_of(c);
        if (lead.length == 1) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (lead.length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the lead byte and as many fitting continuation bytes as the sequence allows;
        // a sequence cut short is one maximal invalid part, replaced once.
        std::size_t taken = 1;
        while (taken < static_cast<std::size_t>(lead.length) && i + taken < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[i + taken]);
            bool fits = taken == 1 ? (next >= lead.low && next <= lead.high) : is_continuation(next);
            if (!fits) break;
            ++taken;
        }
        if (taken == static_cast<std::size_t>(lead.length)) {
            out.append(bytes.substr(i, taken));
        } else {
            out += kReplacement;
        }
        i += taken;
    }
    return out;
}

std::string trim_white_space(std::string_view text) {
    // Find the first and one past the last code point that is not white space.
    std::size_t pos = 0;
    std::size_t begin = text.size();
    std::size_t end = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (!is_white_space(cp)) {
            if (begin == text.size()) begin = start;
            end = pos;
        }
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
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
    return trim_white_space(option_text(dest, "printer-info"));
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
