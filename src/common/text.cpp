#include "common/text.h"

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

}  // namespace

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

std::string_view trim_start_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        if (!is_white_space(next_code_point(text, pos))) return text.substr(start);
    }
    return {};
}

std::string_view trim_white_space(std::string_view text) {
    // The first and one past the last code point that is not white space.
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
    return text.substr(begin, end - begin);
}

}  // namespace tembra
