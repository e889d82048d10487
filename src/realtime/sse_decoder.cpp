#include "realtime/sse_decoder.h"

#include <cstring>

#include "common/text.h"

namespace tembra {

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
    std::string line = utf8_lossy(raw);
    std::string_view view(line);
    if (view.substr(0, 6) == "data: ") {
        data_lines_.emplace_back(view.substr(6));
    } else {
        data_lines_.emplace_back(trim_start_white_space(view.substr(5)));
    }
}

}  // namespace tembra
