#include <gtest/gtest.h>

#include "realtime/sse_decoder.h"

namespace tembra {
namespace {

struct SplitCase {
    const char* name;
    std::vector<std::string> pieces;
    // The events completed by each piece.
    std::vector<std::vector<std::string>> events;
};

class StreamSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(StreamSplitting, YieldsEventsWhenTheirLastLineArrives) {
    const auto& c = GetParam();
    SseDecoder decoder;
    ASSERT_EQ(c.pieces.size(), c.events.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        std::vector<std::string> events;
        decoder.feed(c.pieces[i], events);
        EXPECT_EQ(events, c.events[i]) << "piece " << i;
    }
}

const std::string kE = "\xC3\xA9";         // é
const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSplitting,
    ::testing::Values(
        SplitCase{"one_event_over_three_pieces", {"data: {\"a\"", ":1}\n", "\n"}, {{}, {}, {"{\"a\":1}"}}},
        SplitCase{"two_events_in_one_piece", {"data: 1\n\ndata: 2\n\n"}, {{"1", "2"}}},
        SplitCase{"line_feed_of_the_field_in_the_next_piece", {"data: 1\n\nda", "ta: 2", "\n\n"}, {{"1"}, {}, {"2"}}},
        SplitCase{"character_split_between_pieces", {"data: \"caf\xC3", "\xA9\"\n\n"}, {{}, {"\"caf" + kE + "\""}}},
        SplitCase{"four_byte_character_split_three_ways",
                  {"data: \xF0\x9F", "\x98", "\x80\n\n"},
                  {{}, {}, {"\xF0\x9F\x98\x80"}}},
        SplitCase{"crlf_then_lf", {"data: a\r\ndata: b\n\n"}, {{"a\nb"}}},
        SplitCase{"crlf_empty_line_ends_the_event", {"data: a\r\n\r\n"}, {{"a"}}},
        SplitCase{"cr_before_the_piece_boundary", {"data: a\r", "\n\r", "\n"}, {{}, {}, {"a"}}},
        SplitCase{"lone_cr_does_not_end_a_line", {"data: a\rb\n\n"}, {{"a\rb"}}},
        SplitCase{"only_one_cr_is_dropped", {"data: a\r\r\n\n"}, {{"a\r"}}},
        SplitCase{"other_fields_and_comments_ignored",
                  {": keep-alive\nevent: print\nid: 7\nretry: 100\ndata: v\nDATA: no\ndata\n\n"},
                  {{"v"}}},
        SplitCase{"empty_lines_without_data_yield_nothing", {"\n\n\n: c\n\n"}, {{}}},
        SplitCase{"two_empty_lines_yield_one_event", {"data: a\n\n\n"}, {{"a"}}},
        SplitCase{"data_without_blank", {"data:{}\n\n"}, {{"{}"}}},
        SplitCase{"data_with_tab", {"data:\t{}\n\n"}, {{"{}"}}},
        SplitCase{"data_and_two_blanks_keep_one", {"data:  x\n\n"}, {{" x"}}},
        SplitCase{"data_and_unicode_space_trimmed", {"data:\xE3\x80\x80\xC2\xA0x\n\n"}, {{"x"}}},
        SplitCase{"data_blank_then_more_white_space_kept", {"data: \t x \n\n"}, {{"\t x "}}},
        SplitCase{"empty_data_line_is_data", {"data:\n\n"}, {{""}}},
        SplitCase{"invalid_byte_replaced",
                  {"data: a\xFF"
                   "b\n\n"},
                  {{"a" + kFffd + "b"}}},
        SplitCase{"truncated_sequence_replaced_once", {"data: \xE2\x82x\n\n"}, {{kFffd + "x"}}},
        SplitCase{"surrogate_encoding_replaced_per_byte", {"data: \xED\xA0\x80\n\n"}, {{kFffd + kFffd + kFffd}}},
        SplitCase{"text_after_the_last_line_feed_waits", {"data: a\n", "\n", "data: b"}, {{}, {"a"}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tembra

namespace tembra {
namespace {

// Oversized lines and events with a limit of 16 bytes: each piece's completed events.
struct LimitCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::vector<std::string>> events;
    std::size_t dropped;
};

class SizeLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SizeLimit, DropsTheEventAndResumesAfterTheNextEmptyLine) {
    const auto& c = GetParam();
    SseDecoder decoder(16);
    ASSERT_EQ(c.pieces.size(), c.events.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        std::vector<std::string> events;
        decoder.feed(c.pieces[i], events);
        EXPECT_EQ(events, c.events[i]) << "piece " << i;
    }
    EXPECT_EQ(decoder.dropped(), c.dropped);
}

const std::string k20(20, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeLimit,
    ::testing::Values(
        LimitCase{"line_at_the_limit_kept", {"data: 0123456789\n\n"}, {{"0123456789"}}, 0},
        LimitCase{"event_at_the_limit_kept", {"data: 0123456\ndata: 01234567\n\n"}, {{"0123456\n01234567"}}, 0},
        LimitCase{"endless_line_over_pieces",
                  {"data: " + k20, k20, k20 + "\n", "data: more\n\ndata: ok\n\n"},
                  {{}, {}, {}, {"ok"}},
                  1},
        LimitCase{"long_line_in_one_piece", {"data: " + k20 + "\n\ndata: ok\n\n"}, {{"ok"}}, 1},
        LimitCase{
            "data_lines_together_too_long", {"data: 0123456789\ndata: 012345\n\n", "data: ok\n\n"}, {{}, {"ok"}}, 1},
        LimitCase{"long_comment_line_drops_the_event", {"data: a\n:" + k20 + "\n\ndata: ok\n\n"}, {{"ok"}}, 1},
        LimitCase{
            "two_oversized_events", {"data: " + k20 + "\n\n", "data: " + k20 + "\n\ndata: ok\n\n"}, {{}, {"ok"}}, 2},
        LimitCase{"events_before_the_oversized_one_kept",
                  {"data: a\n\ndata: " + k20 + "\ndata: b\n\ndata: c\n\n"},
                  {{"a", "c"}},
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tembra
