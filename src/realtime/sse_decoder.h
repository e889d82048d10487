#pragma once
// Splits the body of an event stream into events. The body arrives in pieces that may end
// anywhere, even inside a UTF-8 character: bytes after the last line feed wait for the next
// piece, and a line is decoded only once it is complete.
//
// A line ends at a line feed (one carriage return before it is dropped). "data:" lines carry
// the event's data; an empty line ends the event, whose text is its data lines joined with
// "\n"; an empty line without data lines yields nothing. Every other line is ignored.
//
// Memory is bounded: a line, or an event's data lines together, longer than the limit (16 MiB,
// far above any real job) drops that event with a WARN line; the decoder then skips everything
// up to the next empty line and goes on with the event after it, on the same connection.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tembra {

class SseDecoder {
public:
    static constexpr std::size_t kDefaultLimit = std::size_t{16} << 20;

    explicit SseDecoder(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Adds one piece of the body and appends the texts of the events it completed, in order.
    void feed(std::string_view piece, std::vector<std::string>& events);

    // How many events were dropped for their size so far.
    std::size_t dropped() const { return dropped_; }

private:
    void take_line(std::string_view line, std::vector<std::string>& events);
    // Drops the event being read and skips to the next empty line.
    void drop_event();

    std::size_t limit_;
    std::string buffer_;           // bytes of the line not yet ended (at most the limit)
    std::string event_;            // the event's text so far: its data lines and the line feeds between
    bool has_data_ = false;        // a data line was read (it may have been empty)
    bool skipping_line_ = false;   // the rest of an oversized line is being skipped
    bool skipping_event_ = false;  // lines are skipped up to the next empty line
    std::size_t dropped_ = 0;
};

}  // namespace tembra
