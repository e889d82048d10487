#pragma once
// Splits the body of an event stream into events. The body arrives in pieces that may end
// anywhere, even inside a UTF-8 character: bytes after the last line feed wait for the next
// piece, and a line is decoded only once it is complete.
//
// A line ends at a line feed (one carriage return before it is dropped). "data:" lines carry
// the event's data; an empty line ends the event, whose text is its data lines joined with
// "\n"; an empty line without data lines yields nothing. Every other line is ignored.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tembra {

class SseDecoder {
public:
    // Adds one piece of the body and appends the texts of the events it completed, in order.
    void feed(std::string_view piece, std::vector<std::string>& events);

private:
    void take_line(std::string_view line, std::vector<std::string>& events);

    std::string buffer_;           // bytes of the line not yet ended
    std::vector<std::string> data_lines_;
};

}  // namespace tembra
