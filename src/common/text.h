#pragma once
// UTF-8 text helpers.

#include <chrono>
#include <string>
#include <string_view>

namespace tembra {

// Decodes bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the bytes decoded like `utf8_lossy`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// How many bytes at the start are well-formed UTF-8 (all of them when the text is).
std::size_t utf8_valid_prefix(std::string_view bytes);

namespace text_detail {

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The allowed range of the second byte after a lead byte (Unicode Table 3-7), and the total
// length of the sequence; length 0 marks a byte that cannot start a sequence.
struct Lead {
    int length;
    unsigned char low;
    unsigned char high;
};

inline Lead lead_of(unsigned char c) {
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

}  // namespace text_detail

// The length of the well-formed character at the start of the bytes; 0 when there is none.
inline std::size_t utf8_char_length(std::string_view bytes) {
    using namespace text_detail;
    if (bytes.empty()) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const Lead lead = lead_of(s[0]);
    const auto length = static_cast<std::size_t>(lead.length);
    if (length == 0 || bytes.size() < length) return 0;
    if (length == 1) return 1;
    if (s[1] < lead.low || s[1] > lead.high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!is_continuation(s[k])) return 0;
    }
    return length;
}

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes characters with the White_Space property from both ends (or the start). Any bytes are
// allowed: a byte that is not part of well-formed UTF-8 counts as a character that is not white
// space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);

// A time limit as messages name it: whole minutes above one minute ("5 min"), else whole seconds
// ("30 s"), else milliseconds ("250 ms").
std::string duration_text(std::chrono::milliseconds limit);
// A time limit in seconds as a bare number, for texts that write the unit themselves: whole
// seconds as an integer ("75"), otherwise with the fraction that is there ("0.25").
std::string seconds_number(std::chrono::milliseconds limit);

}  // namespace tembra
