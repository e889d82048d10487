#include "realtime/sse_decoder.h"

#include <cstring>

#include "common/log.h"
#include "common/text.h"

namespace tembra {

void SseDecoder::feed(std::string_view piece, std::vector<std::string>& events) {
    while (!piece.empty()) {
        const void* found = std::memchr(piece.data(), '\n', piece.size());
        const std::size_t end =
            found ? static_cast<std::size_t>(static_cast<const char*>(found) - piece.data()) : piece.size();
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
    event_.clear();
    event_.shrink_to_fit();
    has_data_ = false;
    skipping_event_ = true;
}

void SseDecoder::take_line(std::string_view raw, std::vector<std::string>& events) {
    if (raw.empty()) {
        if (skipping_event_) {
            skipping_event_ = false;
            return;
        }
        if (!has_data_) return;
        // The next event is likely of a similar size: one allocation instead of a doubling series.
        const std::size_t size = event_.size();
        events.push_back(std::move(event_));
        event_ = std::string();
        event_.reserve(size);
        has_data_ = false;
        return;
    }
    if (skipping_event_) return;
    // The field name is ASCII, so it can be recognised before the line is decoded. Decoding
    // leaves well-formed bytes as they are and turns the others into U+FFFD, which is not white
    // space, so the value can be cut from the raw bytes and decoded straight into the event.
    if (raw.substr(0, 5) != "data:") return;
    const std::string_view value = raw.substr(0, 6) == "data: " ? raw.substr(6) : trim_start_white_space(raw.substr(5));
    if (has_data_) event_ += '\n';
    has_data_ = true;
    append_utf8_lossy(event_, value);
    if (event_.size() > limit_) drop_event();
}

}  // namespace tembra
