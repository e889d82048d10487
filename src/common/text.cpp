#include "common/text.h"

#include <cstdint>
#include <cstring>

namespace tembra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using text_detail::is_continuation;
using text_detail::Lead;
using text_detail::lead_of;

// Decodes the code point at `pos` and advances `pos`. A byte that does not begin a complete,
// well-formed sequence (a stray continuation, a lead byte whose sequence is cut short or broken)
// reads as U+FFFD and advances by that one byte, so any bytes can be walked safely.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    auto c = static_cast<unsigned char>(text[pos]);
    Lead lead = lead_of(c);
    if (lead.length == 1) {
        ++pos;
        return c;
    }
    const auto length = static_cast<std::size_t>(lead.length);
    bool ok = length > 1 && text.size() - pos >= length;
    for (std::size_t i = 1; ok && i < length; ++i) {
        auto b = static_cast<unsigned char>(text[pos + i]);
        ok = i == 1 ? (b >= lead.low && b <= lead.high) : is_continuation(b);
    }
    if (!ok) {
        ++pos;
        return 0xFFFD;
    }
    char32_t cp = c & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += length;
    return cp;
}

}  // namespace

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && s[i] < 0x80) ++i;
        if (i == n) break;
        const std::size_t length = utf8_char_length(bytes.substr(i));
        if (length == 0) return i;
        i += length;
    }
    return n;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    while (!bytes.empty()) {
        const std::size_t valid = utf8_valid_prefix(bytes);
        out.append(bytes.data(), valid);
        bytes.remove_prefix(valid);
        if (bytes.empty()) break;
        s = reinterpret_cast<const unsigned char*>(bytes.data());
        // One maximal invalid sequence: the lead byte and the valid continuations after it, or
        // a byte that cannot begin a sequence.
        const Lead lead = lead_of(s[0]);
        std::size_t k = 1;
        for (const auto length = static_cast<std::size_t>(lead.length); k < length && k < bytes.size(); ++k) {
            const bool ok = k == 1 ? (s[k] >= lead.low && s[k] <= lead.high) : is_continuation(s[k]);
            if (!ok) break;
        }
        out.append(kReplacement);
        bytes.remove_prefix(k);
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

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

std::string duration_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms > 60'000 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string seconds_number(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (auto rest = ms % 1000) {
        std::string fraction = std::to_string(rest);
        fraction.insert(0, 3 - fraction.size(), '0');
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

}  // namespace tembra
