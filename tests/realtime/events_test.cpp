/*
 * Tests how realtime stream texts are read. Two parameterized tables run each text through both
 * the system-event and the user-event reader and through the cursor-keeping step, handle_sse_data.
 * Two helpers, describe_system and describe_user, turn a reading into one comparable string.
 * QuickUserEvent checks that the text-level reader read_user_event_text either agrees field by
 * field with parsing plus read_user_event, or declines the text. The last tests check how a
 * payload is passed on, which cursors are kept, and that the whole message reaches the handler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "realtime/listener.h"
#include "recording_handler.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

// Flattens a system-event reading into one string. "not json" means the parse failed and "fails"
// means the reader rejected valid JSON, so the tables can tell the two apart.
std::string describe_system(const std::string& text) {
    auto value = parse_json_document(text);
    if (!value.ok()) return "not json";
    auto event = read_system_event(*value);
    if (!event.ok()) return "fails";
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, SystemEvent::Connected>) {
                // A missing or null cursor both print "-", so the table shows them as the same
                // reading.
                return "connected " + e.channel + " " + e.cursor.value_or("-");
            } else if constexpr (std::is_same_v<T, SystemEvent::Reconnect>) {
                // The timestamp is printed through json, so a whole-number double keeps its
                // fraction: -3 is written as "reconnect -3.0".
                return "reconnect " + json(e.timestamp).dump();
            } else if constexpr (std::is_same_v<T, SystemEvent::Error>) {
                return "error " + e.error;
            } else if constexpr (std::is_same_v<T, SystemEvent::Disconnected>) {
                return "disconnected";
            } else {
                // Any alternative not matched above prints "ping"; in the table only ping messages
                // reach this branch.
                return "ping";
            }
        },
        event->value);
}

// Joins the four fields with '|'. A message without data prints its data as "null", as in
// "1|e|c|null".
std::string describe_user(const std::string& text) {
    auto value = parse_json_document(text);
    if (!value.ok()) return "not json";
    auto event = read_user_event(*value);
    if (!event.ok()) return "fails";
    return event->id + "|" + event->event + "|" + event->channel + "|" + to_text(event->data);
}

// One text with its expected system and user readings, each a describe_* string.
struct MessageCase {
    const char* text;
    const char* system;
    const char* user;
};

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, ReadAsSystemAndAsUserEvent) {
    const auto& c = GetParam();
    EXPECT_EQ(describe_system(c.text), c.system) << c.text;
    EXPECT_EQ(describe_user(c.text), c.user) << c.text;
}

// Object and array forms are both covered. A repeated key of any read member makes both readers
// fail. A text carrying id, event and channel plus "type":"ping" reads as both a ping and a user
// event, while another type value leaves only the user reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, Messages,
    ::testing::Values(
        MessageCase{R"({"type":"connected","channel":"c","cursor":"k","extra":1})", "connected c k", "fails"},
        MessageCase{R"({"type":"connected","channel":"c"})", "connected c -", "fails"},
        MessageCase{R"({"type":"connected","channel":"c","cursor":null})", "connected c -", "fails"},
        MessageCase{R"({"type":"connected","channel":"c","cursor":5})", "fails", "fails"},
        MessageCase{R"({"type":"connected","cursor":"k"})", "fails", "fails"},
        MessageCase{R"(["connected","c","k"])", "connected c k", "fails"},
        MessageCase{R"(["connected","c",null])", "connected c -", "fails"},
        MessageCase{R"(["connected","c"])", "fails", "fails"},
        MessageCase{R"({"type":"reconnect","timestamp":12.9})", "reconnect 12.9", "fails"},
        MessageCase{R"({"type":"reconnect","timestamp":-3})", "reconnect -3.0", "fails"},
        MessageCase{R"({"type":"reconnect","timestamp":"12"})", "fails", "fails"},
        MessageCase{R"({"type":"reconnect"})", "fails", "fails"},
        MessageCase{R"(["reconnect",7])", "reconnect 7.0", "fails"},
        MessageCase{R"({"type":"error","error":"boom"})", "error boom", "fails"},
        MessageCase{R"({"type":"error","error":"a","error":"b"})", "fails", "fails"},
        MessageCase{R"(["error","boom"])", "error boom", "fails"},
        MessageCase{R"({"type":"disconnected","why":"x"})", "disconnected", "fails"},
        MessageCase{R"(["disconnected"])", "disconnected", "fails"}, MessageCase{R"({"type":"ping"})", "ping", "fails"},
        MessageCase{R"(["ping"])", "ping", "fails"}, MessageCase{R"(["ping",1])", "fails", "fails"},
        MessageCase{R"({"type":"ping","type":"ping"})", "fails", "fails"},
        MessageCase{R"({"type":"pong"})", "fails", "fails"}, MessageCase{R"({"type":3})", "fails", "fails"},
        MessageCase{R"({"id":"1","event":"print.receipt","channel":"c","data":{"a":[1,2]}})", "fails",
                    R"(1|print.receipt|c|{"a":[1,2]})"},
        MessageCase{R"({"id":"1","event":"e","channel":"c"})", "fails", "1|e|c|null"},
        MessageCase{R"({"id":"1","event":"e","channel":"c","type":"ping"})", "ping", "1|e|c|null"},
        MessageCase{R"({"id":"1","event":"e","channel":"c","type":"other"})", "fails", "1|e|c|null"},
        MessageCase{R"(["1",{"a":1},"e","c"])", "fails", R"(1|e|c|{"a":1})"},
        MessageCase{R"(["1","e","c"])", "fails", "fails"},
        MessageCase{R"({"id":1,"event":"e","channel":"c"})", "fails", "fails"},
        MessageCase{R"({"id":"1","id":"2","event":"e","channel":"c"})", "fails", "fails"},
        MessageCase{R"({"id":"1","event":"e","channel":"c","data":1,"data":2})", "fails", "fails"},
        MessageCase{R"({"id":"1","event":"e"})", "fails", "fails"}, MessageCase{R"("text")", "fails", "fails"},
        MessageCase{R"(null)", "fails", "fails"}, MessageCase{R"([])", "fails", "fails"}));

// Rounds toward zero and saturates. For example, 12.9 becomes 12, while negatives and NaN become
// 0. 1.8446744073709550e19, the largest double below 2^64, converts exactly, and 2^64 or more,
// including infinity, gives the maximum.
TEST(ReconnectTimestamp, BecomesAnUnsignedMillisecondCount) {
    struct Case {
        double timestamp;
        std::uint64_t millis;
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (const auto& c : std::vector<Case>{{12.9, 12},
                                           {0.0, 0},
                                           {-0.5, 0},
                                           {-1e10, 0},
                                           {1.7e12, 1'700'000'000'000},
                                           {1.8446744073709550e19, 18'446'744'073'709'549'568ull},
                                           {1.8446744073709552e19, kMax},
                                           {1e300, kMax},
                                           {std::numeric_limits<double>::infinity(), kMax},
                                           {std::nan(""), 0}}) {
        EXPECT_EQ(timestamp_to_millis(c.timestamp), c.millis) << c.timestamp;
    }
}

// What handle_sse_data does with one event text, for a listener of the channel "c".
struct HandleCase {
    std::string text;
    // The server start time taken from a reconnect, or none for every other message.
    std::optional<std::uint64_t> result;
    CursorMap cursors_after;  // starting from {"c": "old"}
    std::size_t handed_on;    // data messages that reached the handler
    const char* warning;      // the WARN line, or "" for none; a trailing '*' matches a prefix
};

class HandleData : public ::testing::TestWithParam<HandleCase> {};

TEST_P(HandleData, UpdatesCursorsHandsOnDataAndAnswersReconnects) {
    const auto& c = GetParam();
    testing::LogCapture logs;
    testing::RecordingHandler handler;
    // Each case starts from this one cursor, so "unchanged" can be written as kOld.
    CursorMap cursors{{"c", "old"}};
    // Only channel "c" is followed. Data messages of other channels are still handed on, but their
    // cursors are not kept.
    auto outcome = handle_sse_data(c.text, {"c"}, cursors, handler);
    EXPECT_EQ(outcome.server_start, c.result);
    EXPECT_EQ(outcome.user_event, c.handed_on > 0);
    // A data message of the channel left it without a cursor: it resumes by time.
    EXPECT_EQ(outcome.resume_by_time, c.handed_on > 0 && cursors.count("c") == 0);
    EXPECT_EQ(cursors, c.cursors_after);
    EXPECT_EQ(handler.events().size(), c.handed_on);
    auto warnings = logs.messages(LogLevel::Warn, "::realtime");
    std::string expected = c.warning;
    // The streamed warnings.front() is only evaluated when the expectation fails, so the vector is
    // then non-empty.
    if (expected.empty()) {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        // A trailing '*' stands for the parser's own message. The warning must start with the
        // prefix and carry something after it.
        if (expected.back() == '*') {
            expected.pop_back();
            EXPECT_EQ(warnings[0].substr(0, expected.size()), expected);
            EXPECT_GT(warnings[0].size(), expected.size());
        } else {
            EXPECT_EQ(warnings[0], expected);
        }
    }
}

const CursorMap kOld{{"c", "old"}};

std::string event_with_id(const std::string& id, const std::string& channel) {
    return R"({"id":")" + id + R"(","event":"print.receipt","channel":")" + channel + R"("})";
}
std::string connected_with(const std::string& cursor, const std::string& channel) {
    return R"({"type":"connected","channel":")" + channel + R"(","cursor":")" + cursor + R"("})";
}
// One text of exactly the limit, which is kept, and one a byte longer. The expected warnings spell
// out 1025 and 1024, so they assume kMaxCursorBytes is 1024.
const std::string kLongest(kMaxCursorBytes, 'k');
const std::string kTooLong(kMaxCursorBytes + 1, 'k');

// A too-long cursor on a data message of "c" drops even the old cursor, leaving an empty map and
// resume by time. The same cursor in a connected message keeps the old one. Input that is not
// exactly one JSON value, such as "" or "{}\n{}", fails the parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleData,
    ::testing::Values(
        HandleCase{R"({"type":"connected","channel":"c","cursor":"k"})", std::nullopt, {{"c", "k"}}, 0, ""},
        HandleCase{R"({"type":"connected","channel":"d","cursor":"k"})", std::nullopt, kOld, 0, ""},
        HandleCase{R"({"type":"connected","channel":"c"})", std::nullopt, kOld, 0, ""},
        HandleCase{R"({"type":"connected","channel":"c","cursor":null})", std::nullopt, kOld, 0, ""},
        HandleCase{R"({"type":"reconnect","timestamp":12.9})", 12, kOld, 0, ""},
        HandleCase{R"({"type":"reconnect","timestamp":-4})", 0, kOld, 0, ""},
        HandleCase{R"({"type":"reconnect","timestamp":1e40})", std::numeric_limits<std::uint64_t>::max(), kOld, 0, ""},
        HandleCase{R"({"type":"error","error":"quota"})", std::nullopt, kOld, 0,
                   "[realtime] Server error event: quota"},
        HandleCase{R"({"type":"disconnected"})", std::nullopt, kOld, 0, ""},
        HandleCase{R"({"type":"ping"})", std::nullopt, kOld, 0, ""},
        HandleCase{R"({"id":"9","event":"print.receipt","channel":"c","data":{}})", std::nullopt, {{"c", "9"}}, 1, ""},
        HandleCase{R"({"id":"9","event":"e","channel":"other"})", std::nullopt, kOld, 1, ""},
        HandleCase{event_with_id(kLongest, "c"), std::nullopt, {{"c", kLongest}}, 1, ""},
        // The earlier cursor goes with it: the channel resumes by time.
        HandleCase{event_with_id(kTooLong, "c"),
                   std::nullopt,
                   {},
                   1,
                   "[realtime] Cursor of 1025 bytes not kept (longer than 1024 bytes)"},
        HandleCase{"[\"" + kTooLong + R"(",null,"e","c"])",
                   std::nullopt,
                   {},
                   1,
                   "[realtime] Cursor of 1025 bytes not kept (longer than 1024 bytes)"},
        HandleCase{event_with_id(kTooLong, "other"), std::nullopt, kOld, 1, ""},
        HandleCase{connected_with(kLongest, "c"), std::nullopt, {{"c", kLongest}}, 0, ""},
        HandleCase{connected_with(kTooLong, "c"), std::nullopt, kOld, 0,
                   "[realtime] Cursor of 1025 bytes not kept (longer than 1024 bytes)"},
        HandleCase{R"({"id":"9","event":"e","channel":"c","type":"ping"})", std::nullopt, kOld, 0, ""},
        HandleCase{R"({"type":"connected"})", std::nullopt, kOld, 0,
                   "[realtime] Unrecognized message (neither system nor user event)"},
        HandleCase{R"({"id":9,"event":"e","channel":"c"})", std::nullopt, kOld, 0,
                   "[realtime] Unrecognized message (neither system nor user event)"},
        HandleCase{R"({"id":"9")", std::nullopt, kOld, 0, "[realtime] Failed to parse SSE data as JSON: *"},
        HandleCase{"", std::nullopt, kOld, 0, "[realtime] Failed to parse SSE data as JSON: *"},
        HandleCase{"{}\n{}", std::nullopt, kOld, 0, "[realtime] Failed to parse SSE data as JSON: *"}));

// The quick reading of a data message from its text against the full reading of the same text.
struct QuickCase {
    // Doubles as the row's test name through RowName.
    const char* name;
    std::string text;
    bool quick;  // read without the full reading
};

class QuickUserEvent : public ::testing::TestWithParam<QuickCase> {};

// When the quick reader declines, nothing more is checked: the text is left to the full reading.
// When it accepts, the full reading must accept too, the text must not also read as a system
// event, and all fields must match.
TEST_P(QuickUserEvent, ReadsWhatTheFullReadingReadsOrLeavesItToIt) {
    const QuickCase& c = GetParam();
    auto quick = read_user_event_text(c.text);
    EXPECT_EQ(quick.has_value(), c.quick) << c.text;
    if (!quick) return;
    auto value = parse_json_document(c.text);
    ASSERT_TRUE(value.ok()) << c.text;
    EXPECT_FALSE(read_system_event(*value).ok()) << c.text;
    auto full = read_user_event(*value);
    ASSERT_TRUE(full.ok()) << c.text;
    EXPECT_EQ(quick->id, full->id) << c.text;
    EXPECT_EQ(quick->event, full->event) << c.text;
    EXPECT_EQ(quick->channel, full->channel) << c.text;
    // Both payloads are taken as documents so their repeated-key pointers can be compared too, not
    // just their printed values.
    const JsonDocument quick_data = quick->data;
    const JsonDocument full_data = full->data;
    EXPECT_EQ(to_text(quick_data.value), to_text(full_data.value)) << c.text;
    EXPECT_EQ(quick_data.repeated.pointers(), full_data.repeated.pointers()) << "the same repeated keys: " << c.text;
}

// The quick reader declines anything the full reading rejects or reads differently. Examples are a
// type member, a repeated top-level id or data, an array form, 1e400 out of range, invalid UTF-8
// and trailing text. It still accepts 1e-400, integers beyond 64 bits and repeated keys inside the
// data.
INSTANTIATE_TEST_SUITE_P(
    Rows, QuickUserEvent,
    ::testing::Values(
        QuickCase{"ObjectData", R"({"id":"1","event":"print.receipt","channel":"c","data":{"b":[1,2.5,"x"],"a":null}})",
                  true},
        QuickCase{"BlanksAndAnyMemberOrder",
                  R"( { "data" : [ {"k":"caf)"
                  "\xC3\xA9"
                  R"("} ] , "channel":"c", "id":"1", "event":"e" } )",
                  true},
        QuickCase{"NoData", R"({"id":"1","event":"e","channel":"c"})", true},
        QuickCase{"NumberData", R"({"id":"1","event":"e","channel":"c","data":5})", true},
        QuickCase{"RepeatedKeyInsideTheData", R"({"id":"1","event":"e","channel":"c","data":{"p":1,"p":2}})", true},
        QuickCase{"RepeatedUnknownMember", R"({"id":"1","event":"e","channel":"c","x":1,"x":2})", true},
        QuickCase{"EscapesInNamesAndValues", R"({"\u0069d":"1","event":"e\n","channel":"\ud83d\ude00"})", true},
        QuickCase{"PingType", R"({"id":"1","event":"e","channel":"c","type":"ping"})", false},
        QuickCase{"OtherType", R"({"id":"1","event":"e","channel":"c","type":"other"})", false},
        QuickCase{"RepeatedId", R"({"id":"1","id":"2","event":"e","channel":"c"})", false},
        QuickCase{"RepeatedData", R"({"id":"1","event":"e","channel":"c","data":1,"data":2})", false},
        QuickCase{"NumericId", R"({"id":1,"event":"e","channel":"c"})", false},
        QuickCase{"NoChannel", R"({"id":"1","event":"e"})", false},
        QuickCase{"AnArray", R"(["1",{"a":1},"e","c"])", false},
        QuickCase{"NumberOutOfRange", R"({"id":"1","event":"e","channel":"c","data":[1e400]})", false},
        QuickCase{"IntegerBeyond64Bits", R"({"id":"1","event":"e","channel":"c","data":12345678901234567890})", true},
        QuickCase{"RepeatedKeyDeepInsideAndATinyNumber",
                  R"({"id":"1","event":"e","channel":"c","data":[{"q":{"r":1,"r":2}},1e-400]})", true},
        QuickCase{"InvalidUtf8", "{\"id\":\"1\",\"event\":\"e\",\"channel\":\"c\",\"data\":\"\xC3\"}", false},
        QuickCase{"TextAfterTheMessage", R"({"id":"1","event":"e","channel":"c","data":{}} x)", false},
        QuickCase{"CutShort", R"({"id":"1","event":"e","channel":"c","data":{})", false}),
    testing::RowName{});

// The overload without a channel list still keeps the cursor of "c". The repeated jobId is noted
// in repeated, while the value keeps only the last occurrence, "k".
TEST(HandleData, PassesThePayloadOnAsItsTextWithItsRepeatedKeysNoted) {
    testing::RecordingHandler handler;
    CursorMap cursors;
    handle_sse_data(R"({"id":"e-1","event":"print.receipt","channel":"c","data":{"jobId":"j","jobId":"k"}})", cursors,
                    handler);
    auto events = handler.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].data.is_text());
    const JsonDocument data = events[0].data;
    EXPECT_TRUE(data.repeated.has("jobId"));
    EXPECT_EQ(to_text(data.value), R"({"jobId":"k"})");
    EXPECT_EQ(cursors, (CursorMap{{"c", "e-1"}}));
}

// Two thousand messages on unfollowed channels leave no cursors behind, so the map stays at the
// two followed channels. The 1001 events are the 1000 data messages of other channels plus the one
// on "a"; connected messages are not handed on.
TEST(HandleData, KeepsTheCursorsOfTheFollowedChannelsOnly) {
    testing::LogCapture logs;
    testing::RecordingHandler handler;
    CursorMap cursors;
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        handle_sse_data(event_with_id("e-" + n, "elsewhere:" + n), {"a", "b"}, cursors, handler);
        handle_sse_data(connected_with("c-" + n, "connected:" + n), {"a", "b"}, cursors, handler);
    }
    handle_sse_data(event_with_id("e-a", "a"), {"a", "b"}, cursors, handler);
    handle_sse_data(connected_with("c-b", "b"), {"a", "b"}, cursors, handler);
    EXPECT_EQ(cursors, (CursorMap{{"a", "e-a"}, {"b", "c-b"}}));
    EXPECT_EQ(handler.events().size(), 1001u);
    EXPECT_TRUE(logs.messages(LogLevel::Warn, "::realtime").empty());
}

// The channel name with its colons and the payload's array order arrive unchanged, and the outcome
// of a plain data message tests false.
TEST(HandleData, HandsOnTheWholeMessage) {
    testing::RecordingHandler handler;
    CursorMap cursors;
    EXPECT_FALSE(handle_sse_data(R"({"id":"e-1","event":"print.ticket","channel":"organization:42:printer",)"
                                 R"("data":{"jobId":"j","lines":["a","b"]}})",
                                 cursors, handler));
    auto events = handler.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, "e-1");
    EXPECT_EQ(events[0].event, "print.ticket");
    EXPECT_EQ(events[0].channel, "organization:42:printer");
    EXPECT_EQ(to_text(events[0].data), R"({"jobId":"j","lines":["a","b"]})");
}

}  // namespace
}  // namespace tembra
