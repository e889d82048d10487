#include "realtime/sse_decoder.h"

#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace tembra {

void SseDecoder::feed(std::string_view piece, std::vector<std::string>& events) {
    while (!piece.empty()) {
        const void* found = std::memchr(piece.data(), '\n', piece.size());
        const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - piece.data()) : piece.size();
        std::string_view part = piece.substr(0, end);
        piece.remove_prefix(found ? end + 1 : end);

        if (skipping_line_) {
            // The oversized line's bytes are not kept; its end is just another line of the
            // event being skipped.
            if (found) skipping_line_ = false;
            continue;
        }
        if (buffer_.size() + part.size() > limit_) {
            buffer_.clear();
            buffer_.shrink_to_fit();
            drop_event();
            skipping_line_ = !found;
            continue;
        }
        if (!found) {
            buffer_.append(part);
            break;
        }
        std::string_view line = part;
        if (!buffer_.empty()) {
            buffer_.append(part);
            line = buffer_;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take_line(line, events);
        buffer_.clear();
    }
}

void SseDecoder::drop_event() {
    if (!skipping_event_) {
        ++dropped_;
        log_warn(lc_realtime(), "[realtime] Event larger than " + std::to_string(limit_) +
                                    " bytes dropped, skipping to the next event");
    }
    data_lines_.clear();
    event_size_ = 0;
    skipping_event_ = true;
}

void SseDecoder::take_line(std::string_view raw, std::vector<std::string>& events) {
    if (raw.empty()) {
        if (skipping_event_) {
            skipping_event_ = false;
            return;
        }
        if (data_lines_.empty()) return;
        std::string text = std::move(data_lines_.front());
        for (std::size_t i = 1; i < data_lines_.size(); ++i) {
            text += '\n';
            text += data_lines_[i];
        }
        data_lines_.clear();
        event_size_ = 0;
        events.push_back(std::move(text));
        return;
    }
    if (skipping_event_) return;
    // The field name is ASCII, so it can be recognised before the line is decoded.
    if (raw.substr(0, 5) != "data:") return;
    std::string line = utf8_lossy(raw);
    std::string_view view(line);
    view = view.substr(0, 6) == "data: " ? view.substr(6) : trim_start_white_space(view.substr(5));
    const std::size_t grown = event_size_ + (data_lines_.empty() ? 0 : 1) + view.size();
    if (grown > limit_) {
        drop_event();
        return;
    }
    event_size_ = grown;
    data_lines_.emplace_back(view);
}

}  // namespace tembra
