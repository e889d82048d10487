#include "realtime/sse_decoder.h"

#include <cstdint>
#include <cstring>

namespace tembra {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether a code point has the Unicode White_Space property.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            // Copy a run of ASCII at once.
            std::size_t j = i + 1;
            while (j < n && s[j] < 0x80) ++j;
            out.append(bytes.data() + i, j - i);
            i = j;
            continue;
        }
        std::size_t need;            // continuation bytes after the lead byte
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < n; ++k) {
            unsigned char b = s[i + k];
            bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
            if (!ok) break;
        }
        if (k == need + 1) {
            out.append(bytes.data() + i, k);
        } else {
            out.append(kReplacement);  // the lead byte and the valid continuations so far
        }
        i += k;
    }
    return out;
}

std::string_view trim_start_unicode(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c < 0xE0) {
            if (i + 1 >= text.size()) break;
            cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            len = 2;
        } else if (c < 0xF0) {
            if (i + 2 >= text.size()) break;
            cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            len = 3;
        } else {
            break;  // no white space lies beyond the Basic Multilingual Plane
        }
        if (!is_unicode_space(cp)) break;
        i += len;
    }
    return text.substr(i);
}

void SseDecoder::feed(std::string_view piece, std::vector<std::string>& events) {
    // Everything already in the buffer is known to hold no line feed.
    std::size_t scan = buffer_.size();
    buffer_.append(piece);
    std::size_t start = 0;
    while (true) {
        const void* found = std::memchr(buffer_.data() + scan, '\n', buffer_.size() - scan);
        if (!found) break;
        std::size_t end = static_cast<const char*>(found) - buffer_.data();
        std::size_t line_end = end;
        if (line_end > start && buffer_[line_end - 1] == '\r') --line_end;
        take_line(std::string_view(buffer_).substr(start, line_end - start), events);
        start = end + 1;
        scan = start;
    }
    buffer_.erase(0, start);
}

void SseDecoder::take_line(std::string_view raw, std::vector<std::string>& events) {
    if (raw.empty()) {
        if (data_lines_.empty()) return;
        std::string text = std::move(data_lines_.front());
        for (std::size_t i = 1; i < data_lines_.size(); ++i) {
            text += '\n';
            text += data_lines_[i];
        }
        data_lines_.clear();
        events.push_back(std::move(text));
        return;
    }
    // The field name is ASCII, so it can be recognised before the line is decoded.
    if (raw.substr(0, 5) != "data:") return;
    std::string line = decode_utf8_lossy(raw);
    std::string_view view(line);
    if (view.substr(0, 6) == "data: ") {
        data_lines_.emplace_back(view.substr(6));
    } else {
        data_lines_.emplace_back(trim_start_unicode(view.substr(5)));
    }
}

}  // namespace tembra
