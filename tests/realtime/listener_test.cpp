/*
 * Tests for the realtime listener, run against a fake service over real HTTP connections. They
 * check which resume value each reconnection's query carries, and how stream pieces are split,
 * bounded and parsed. They also cover redirects, tokens, failed attempts, back-off, the proof
 * period, silence, signals and abort. Each test builds a FakeTembraService with a FakeRealtime on
 * it and starts a ListenerRun with test timing. It then steers the accepted stream through send,
 * close and abort, and reads the handler's events and statuses and the captured log lines. Tests
 * that must control time swap in a ManualClock and advance it only once the listener waits in it,
 * so each step happens in a known order.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_service/fake_realtime.h"
#include "fake_service/fake_service.h"
#include "realtime/listener.h"
#include "recording_handler.h"
#include "support/manual_clock.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::FakeRealtime;
using testing::FakeReply;
using testing::FakeTembraService;
using testing::ListenerRun;
using testing::LogCapture;
using testing::sse_event;
using testing::user_event_json;

// The one channel most tests subscribe to; events of any other channel are still handed on but
// leave no cursor for it.
const std::string kChannel = "organization:42:printer";
// The query the listener builds for kChannel up to its resume value, with the colons
// percent-encoded; resume_value strips this prefix to leave the value alone.
const std::string kChannelQuery = "channel=organization%3A42%3Aprinter&last_ack_organization%3A42%3Aprinter=";

// Wall time in milliseconds since the epoch, the same unit as a resume-by-time value, so tests can
// bracket when the listener took its start time or noted an arrival.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The resume value of a query made for kChannel.
std::string resume_value(const testing::FakeRequest& request) {
    const std::string& q = request.query;
    // rfind at position 0 is a prefix test. A query for any other shape comes back wrapped in
    // marks, so a failing EXPECT_EQ prints the whole query instead of a meaningless suffix.
    if (q.rfind(kChannelQuery, 0) != 0) return "<query " + q + ">";
    return q.substr(kChannelQuery.size());
}

// Every message logged at Error level under "::realtime", in order; each failed attempt adds one
// line that starts with the connection-error prefix.
std::vector<std::string> connection_errors(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& m : logs.messages(LogLevel::Error, "::realtime")) out.push_back(m);
    return out;
}

// Only the Info lines that announce a back-off step, in the order logged. Tests read the step
// number and the pause from them, e.g. "#2 in 40ms".
std::vector<std::string> scheduled(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& m : logs.messages(LogLevel::Info, "::realtime")) {
        if (m.rfind("[realtime] Scheduling reconnect", 0) == 0) out.push_back(m);
    }
    return out;
}

// The first attempt resumes from a start time taken while the run starts. Later attempts resume
// from whatever cursor the last message of the channel left.
TEST(RealtimeListener, ResumesFromTheStartTimeThenFromTheCursors) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    const auto before = now_ms();
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    const auto after = now_ms();
    const std::string start = resume_value(first->request());
    ASSERT_FALSE(start.empty());
    // Checking every character is a digit before stoull keeps a value such as "12abc" from passing
    // as 12.
    ASSERT_TRUE(std::all_of(start.begin(), start.end(), ::isdigit)) << start;
    // The start time must lie between the two readings taken around the run's start, so it is the
    // time of the task and not of the first message.
    EXPECT_GE(std::stoull(start), before);
    EXPECT_LE(std::stoull(start), after);

    // A reconnection before any message keeps the start time of the task.
    first->close();
    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    EXPECT_EQ(resume_value(second->request()), start);

    // A data message's id becomes the cursor.
    second->send(sse_event(user_event_json("e-1", "print.receipt", kChannel)));
    ASSERT_TRUE(run.handler().wait_events(1));
    second->close();
    auto third = realtime.next_connection();
    ASSERT_TRUE(third);
    // The data message's id is now the resume value, replacing the start time.
    EXPECT_EQ(resume_value(third->request()), "e-1");

    // So does the cursor of a `connected` message, percent-encoded in the query; a message of
    // another channel is handed on, its cursor is not kept.
    third->send(sse_event(R"({"type":"connected","channel":")" + kChannel + R"(","cursor":"c/9 x"})"));
    third->send(sse_event(user_event_json("o-1", "print.receipt", "organization:7:printer")));
    third->close();
    auto fourth = realtime.next_connection();
    ASSERT_TRUE(fourth);
    // The cursor "c/9 x" travels percent-encoded, with the slash as %2F and the space as %20,
    // right after the prefix.
    EXPECT_EQ(fourth->request().query, kChannelQuery + "c%2F9%20x");
    // Two events reached the handler, e-1 and o-1; the connected message is not an event.
    EXPECT_EQ(run.handler().events().size(), 2u);
}

// A reconnect message ends the current connection at once. Events behind it in the same piece are
// dropped, and its timestamp becomes the resume value with the fraction cut off: 12.9 gives "12".
TEST(RealtimeListener, ServerReconnectDropsTheRestOfThePieceAndSetsTheResumeValue) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    // Waiting for "connected" makes sure the stream is being read before the piece is sent.
    ASSERT_TRUE(run.handler().wait_statuses(2));
    first->send(sse_event(R"({"type":"reconnect","timestamp":12.9})") +
                sse_event(user_event_json("a", "print.receipt", kChannel)) +
                sse_event(user_event_json("b", "print.receipt", kChannel)));
    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    EXPECT_EQ(resume_value(second->request()), "12");
    // The listener, not the service, closes the first connection after the reconnect message.
    EXPECT_TRUE(testing::wait_client_closed(*first));

    // Later attempts keep the server's start time until a cursor is known.
    second->close();
    auto third = realtime.next_connection();
    ASSERT_TRUE(third);
    EXPECT_EQ(resume_value(third->request()), "12");
    // Seven statuses: the reconnect switch adds connecting without a disconnected, and only the
    // later close by the service reports disconnected.
    ASSERT_TRUE(run.handler().wait_statuses(7));

    // Neither "a" nor "b" was handed on, because both arrived in the piece after the reconnect
    // message.
    EXPECT_TRUE(run.handler().events().empty());
    EXPECT_EQ(run.handler().statuses(), (std::vector<std::string>{"connecting", "connected", "connecting", "connected",
                                                                  "disconnected", "connecting", "connected"}));
    // Only the service's close counts as a connection error; the reconnect message logged none.
    EXPECT_EQ(connection_errors(logs),
              std::vector<std::string>{"[realtime] SSE connection error: Realtime stream ended"});
}

// The listener reads events out of any answer body, whatever its status or content type. A comment
// line and an "event:" field before the data are ignored.
TEST(RealtimeListener, SplitsEventsThatArriveInPiecesOfAnyStatusOrContentType) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    // A 201 answer with a plain-text body that carries one event and then ends.
    FakeReply plain;
    plain.status = 201;
    plain.content_type = "text/plain";
    plain.body = ": hello\nevent: x\n" + sse_event(user_event_json("p-1", "print.receipt", kChannel));
    // The first attempt gets this 201 answer, and its single event is handed on before the answer
    // ends; the second attempt reaches the stream.
    realtime.refuse_next(plain);
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    ASSERT_TRUE(run.handler().wait_events(1));
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    // The pieces mix CRLF and bare line ends and split a CR from its LF. The byte \xC3 ends one
    // piece and \xA9 begins the next, so line and byte reassembly both span piece boundaries.
    for (std::string piece : {std::string("data: {\"id\":\"s-1\",\"event\":\"print.receipt\","),
                              std::string("\r\ndata: \"channel\":\"c\",\"data\":{\"name\":\"caf\xC3"),
                              std::string("\xA9\"}}\r"), std::string("\n"), std::string("\r\n")}) {
        stream->send(piece);
    }
    ASSERT_TRUE(run.handler().wait_events(2));
    auto events = run.handler().events();
    EXPECT_EQ(events[0].id, "p-1");
    EXPECT_EQ(events[1].id, "s-1");
    EXPECT_EQ(events[1].channel, "c");
    // The data is compared byte for byte, so the bytes split between pieces must come out rejoined
    // in order.
    EXPECT_EQ(to_text(events[1].data), "{\"name\":\"caf\xC3\xA9\"}");
}

// Brackets only, opened depth times and then closed; for example, depth 3 gives "[[[]]]".
std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Data nested `depth` levels deep; the event itself adds one level to its data.
struct NestingRow {
    const char* name;
    std::size_t depth;
    bool handed_on;
};

class NestedData : public ::testing::TestWithParam<NestingRow> {};

// An event past the nesting bound is logged as a JSON failure and dropped, and the event behind it
// on the same stream still arrives.
TEST_P(NestedData, BeyondTheBoundIsAnInvalidEventAndTheNextOneArrives) {
    const NestingRow& c = GetParam();
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    const std::string id = "deep-" + std::to_string(c.depth);
    stream->send(sse_event(user_event_json(id, "print.receipt", kChannel, nested_array(c.depth))));
    stream->send(sse_event(user_event_json("after-" + id, "print.receipt", kChannel, R"({"n":1})")));
    // One event is expected when the deep one is dropped and two when it is handed on. Either way
    // the last one must be the event sent after it.
    ASSERT_TRUE(run.handler().wait_events(c.handed_on ? 2 : 1));
    auto events = run.handler().events();
    EXPECT_EQ(events.back().id, "after-" + id);
    if (!c.handed_on) {
        // The logged text names 256 levels as the bound.
        EXPECT_TRUE(logs.contains("[realtime] Failed to parse SSE data as JSON: nesting deeper than 256 levels"));
    }
    // A failed parse does not end the connection: the service saw only the one request.
    EXPECT_EQ(realtime.requests().size(), 1u) << "the connection stays";
}

// The rows far past the bound check that very deep data is rejected like the row just beyond it,
// and that the stream carries on.
INSTANTIATE_TEST_SUITE_P(Rows, NestedData,
                         ::testing::Values(NestingRow{"TenLevels", 10, true},
                                           NestingRow{"JustWithinTheBound", kMaxJsonDepth - 1, true},
                                           NestingRow{"JustBeyondTheBound", kMaxJsonDepth, false},
                                           NestingRow{"FiveThousandLevels", 5'000, false},
                                           NestingRow{"TwoHundredThousandLevels", 200'000, false}),
                         testing::RowName{});

// A line or an event past 16777216 bytes, which is 16 MiB, is dropped with a warning. Reading
// resumes at the next event on the same connection.
TEST(RealtimeListener, AnEndlessLineOrAnOversizedEventIsDroppedAndTheStreamGoesOn) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    const std::string warning = "[realtime] Event larger than 16777216 bytes dropped, skipping to the next event";

    // A line that does not end for 20 MiB, in 1 MiB pieces, then the end of that event.
    stream->send("data: {\"id\":\"");
    // Twenty pieces of 1 << 20 bytes make one line of 20 MiB without a line end.
    for (int i = 0; i < 20; ++i) stream->send(std::string(1 << 20, 'x'));
    // This ends both the long line and its event, so the event after it starts cleanly.
    stream->send("\"}\n\n");
    stream->send(sse_event(user_event_json("after-line", "print.receipt", kChannel, R"({"n":1})")));
    // The longer wait covers moving tens of megabytes through the local connection.
    ASSERT_TRUE(run.handler().wait_events(1, 60s));
    EXPECT_EQ(run.handler().events().back().id, "after-line");
    EXPECT_TRUE(logs.contains(warning));

    // An event of many ordinary lines, 17 MiB together.
    logs.clear();
    // Each line is 6 + 65536 + 1 = 65543 bytes, and sixteen of them are about 1 MiB per send. The
    // seventeen sends pass the bound while no single line comes near it.
    const std::string line = "data: " + std::string(1 << 16, 'y') + "\n";
    std::string lines;
    for (int i = 0; i < 16; ++i) lines += line;
    for (int i = 0; i < 17; ++i) stream->send(lines);
    // The blank line ends the oversized event; the warning must still be logged and the following
    // event handed on.
    stream->send("\n");
    stream->send(sse_event(user_event_json("after-event", "print.receipt", kChannel, R"({"n":2})")));
    ASSERT_TRUE(run.handler().wait_events(2, 60s));
    EXPECT_EQ(run.handler().events().back().id, "after-event");
    EXPECT_TRUE(logs.contains(warning));
    EXPECT_EQ(realtime.requests().size(), 1u) << "the connection stays";
    EXPECT_TRUE(connection_errors(logs).empty());
}

// A redirect to a different origin is refused before it is followed, so the other fake service
// gets no request carrying the token.
TEST(RealtimeListener, TheTokenNeverFollowsARedirectToAnotherOrigin) {
    FakeTembraService service;
    FakeTembraService elsewhere;
    FakeRealtime realtime(service);
    FakeRealtime other(elsewhere);
    LogCapture logs;
    FakeReply moved;
    moved.status = 307;
    moved.content_type = "application/octet-stream";
    moved.headers = {{"Location", other.url()}, {"Connection", "close"}};
    realtime.refuse_all(moved);
    auto handler = std::make_shared<testing::RecordingHandler>();
    // Two tokens are queued because the listener asks for one before each attempt, and this test
    // waits through a retry.
    handler->queue_tokens({std::string("tok-1"), std::string("tok-1")});
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing(), handler);

    // The first back-off step of the test timing is 20 ms; its log line shows the refused attempt
    // has ended.
    ASSERT_TRUE(logs.wait_for("[realtime] Scheduling reconnect #1 in 20ms"));
    auto errors = connection_errors(logs);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("redirect to another origin refused"), std::string::npos) << errors[0];
    // If the other service saw any request at all, none may carry Authorization.
    for (const auto& r : other.requests()) EXPECT_FALSE(r.has_header("Authorization"));
}

// A redirect that stays on the same origin is followed within the same attempt, and the token goes
// along.
TEST(RealtimeListener, FollowsARedirectToTheStream) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    FakeReply moved;
    moved.status = 307;
    moved.content_type = "application/octet-stream";
    // (Closed after the answer: an idle kept-alive connection would hold up the service's end.)
    moved.headers = {{"Location", realtime.url() + "?moved=1"}, {"Connection", "close"}};
    realtime.refuse_next(moved);
    auto handler = std::make_shared<testing::RecordingHandler>();
    handler->queue_tokens({std::string("tok-1")});
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing(), handler);

    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    // The stream is the redirect's target, whose query is the one the Location named, not the
    // listener's own.
    EXPECT_EQ(stream->request().query, "moved=1");
    // The same origin: the token goes along.
    EXPECT_EQ(stream->request().header("Authorization"), std::optional<std::string>("Bearer tok-1"));
    stream->send(sse_event(user_event_json("e-1", "print.receipt", kChannel)));
    ASSERT_TRUE(run.handler().wait_events(1));
    // Only one connecting and connected pair appears: following the redirect is not a new attempt.
    EXPECT_EQ(run.handler().statuses(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_TRUE(connection_errors(logs).empty());
    // Two requests reached the service: the one answered with the redirect, then the stream.
    EXPECT_EQ(realtime.requests().size(), 2u);
}

// The handler is asked for a token before each attempt. A missing token sends no Authorization
// header, and the listener adds a User-Agent and none of the listed headers.
TEST(RealtimeListener, AsksForTheTokenBeforeEveryAttemptAndSendsNoOtherHeaderOfItsOwn) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    auto handler = std::make_shared<testing::RecordingHandler>();
    // The first attempt gets no token and the second gets "tok-1".
    handler->queue_tokens({std::nullopt, std::string("tok-1")});
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing(), handler);

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    // The token is asked for once per attempt, so the count follows the number of connections.
    EXPECT_EQ(handler->token_requests(), 1u);
    first->close();
    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    EXPECT_EQ(handler->token_requests(), 2u);

    EXPECT_FALSE(first->request().has_header("Authorization"));
    EXPECT_EQ(second->request().header("Authorization"), std::optional<std::string>("Bearer tok-1"));
    for (const auto& request : {first->request(), second->request()}) {
        EXPECT_EQ(request.header("User-Agent"), std::optional<std::string>("TembraPrinterClient/0.1.10"));
        // Each listed name is checked absent, and the message shows a value in case one was sent.
        for (const char* name : {"Accept", "Last-Event-ID", "Cache-Control", "Pragma"}) {
            EXPECT_FALSE(request.has_header(name)) << name << ": " << request.header(name).value_or("");
        }
    }
}

// One way for an attempt to fail, with the text the listener logs for it.
struct FailureCase {
    const char* name;
    enum Setup { Refused, BadUrl, Status, RedirectLoop, Ends, Aborts, HeadTooLate } setup;
    int status;
    std::string failure;  // "" when the text is the HTTP client's
};

class AttemptFailures : public ::testing::TestWithParam<FailureCase> {};

// Each failure is logged with the connection-error prefix, reported through the statuses and
// followed by the first back-off step.
TEST_P(AttemptFailures, AreLoggedReportedAndBackedOff) {
    const auto& c = GetParam();
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    auto timing = testing::test_timing();
    auto clock = std::make_shared<testing::ManualClock>();
    std::string url = realtime.url();
    // The status sequence expected by default; the setups where the stream is accepted first
    // replace it.
    std::vector<std::string> statuses{"connecting", "disconnected"};
    switch (c.setup) {
        case FailureCase::Refused: {
            // A fake service is started only to get a port and is destroyed at the end of the
            // block, so the URL built from that port finds nothing listening.
            int port;
            {
                FakeTembraService closed;
                port = closed.port();
            }
            url = "http://127.0.0.1:" + std::to_string(port) + "/api/realtime";
            break;
        }
        case FailureCase::BadUrl:
            url = "";  // an empty endpoint setting is used as it is
            break;
        // Every attempt gets a JSON answer with the row's status, so no attempt reaches a stream.
        case FailureCase::Status: realtime.refuse_all(testing::json_reply(c.status, R"({"message":"no"})")); break;
        case FailureCase::RedirectLoop: {
            // Every answer sends the client back to the endpoint, until it gives up following.
            // (Without a body: Qt 6.4 has been seen to crash decoding the bodies of a long chain
            // of redirects.)
            FakeReply again;
            // Every answer points back at the endpoint with the row's redirect status; the logged
            // failure is the status of the last answer the client stops on.
            again.status = c.status;
            again.content_type = "application/octet-stream";
            again.headers = {{"Location", realtime.url()}, {"Connection", "close"}};
            realtime.refuse_all(again);
            break;
        }
        case FailureCase::Ends:
        // Here the stream is accepted first, so "connected" comes between the two other statuses.
        case FailureCase::Aborts: statuses = {"connecting", "connected", "disconnected"}; break;
        case FailureCase::HeadTooLate:
            // The head is held well past the moment the test moves the listener's time on.
            timing.clock = clock;
            realtime.delay_next(500ms);
            break;
    }
    ListenerRun run(url, {kChannel}, timing);
    // Time is moved on by the whole connect timeout only once the request is at the service and
    // the listener is waiting, so the timeout surely fires first.
    if (c.setup == FailureCase::HeadTooLate) {
        ASSERT_TRUE(realtime.wait_requests(1));
        ASSERT_TRUE(clock->wait_for_waiting());
        clock->advance(timing.connect_timeout);
    }
    if (c.setup == FailureCase::Ends || c.setup == FailureCase::Aborts) {
        auto stream = realtime.next_connection();
        ASSERT_TRUE(stream);
        // The stream must be reported connected before the piece and the end, so the failure is
        // one of reading and not of connecting.
        ASSERT_TRUE(run.handler().wait_statuses(2));
        stream->send(": first piece\n");
        if (c.setup == FailureCase::Ends) {
            stream->close();
        } else {
            stream->abort();
        }
    }

    ASSERT_TRUE(logs.wait_for("[realtime] Scheduling reconnect #1 in 20ms"));
    auto errors = connection_errors(logs);
    ASSERT_FALSE(errors.empty());
    const std::string prefix = "[realtime] SSE connection error: ";
    ASSERT_EQ(errors[0].substr(0, prefix.size()), prefix);
    // For failures whose text comes from the HTTP client, the test requires only that some text
    // follows the prefix.
    if (c.failure.empty()) {
        EXPECT_GT(errors[0].size(), prefix.size()) << errors[0];
    } else {
        EXPECT_EQ(errors[0], prefix + c.failure);
    }
    auto seen = run.handler().statuses();
    // Later attempts keep adding statuses, so only as many as expected are compared, taken from
    // the front.
    seen.resize(std::min(seen.size(), statuses.size()));
    EXPECT_EQ(seen, statuses);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttemptFailures,
    ::testing::Values(
        FailureCase{"connection_refused", FailureCase::Refused, 0, "Connection refused"},
        FailureCase{"relative_url", FailureCase::BadUrl, 0, ""},
        FailureCase{"not_found", FailureCase::Status, 404, "Realtime connection failed: HTTP 404 Not Found"},
        FailureCase{"unauthorized", FailureCase::Status, 401, "Realtime connection failed: HTTP 401 Unauthorized"},
        FailureCase{"unavailable", FailureCase::Status, 503,
                    "Realtime connection failed: HTTP 503 Service Unavailable"},
        FailureCase{"redirect_not_followed_as_stream", FailureCase::Status, 304,
                    "Realtime connection failed: HTTP 304 Not Modified"},
        FailureCase{"redirect_loop", FailureCase::RedirectLoop, 302, "Realtime connection failed: HTTP 302 Found"},
        FailureCase{"unknown_status", FailureCase::Status, 799,
                    "Realtime connection failed: HTTP 799 <unknown status code>"},
        FailureCase{"stream_ends", FailureCase::Ends, 0, "Realtime stream ended"},
        FailureCase{"stream_breaks", FailureCase::Aborts, 0, ""},
        FailureCase{"head_too_late", FailureCase::HeadTooLate, 0, "connection timed out"}),
    [](const auto& info) { return std::string(info.param.name); });

// The delay is the attempt number times the unit, up to the cap. With the defaults of 1000 ms and
// 30000 ms, attempt 3 waits 3000 ms and attempt 31 waits the cap, 30000 ms.
TEST(Backoff, GrowsByOneUnitPerFailureUpToTheCap) {
    const ListenerTiming defaults;
    struct Case {
        std::uint32_t attempt;
        std::int64_t ms;
    };
    for (auto c : std::vector<Case>{
             {1, 1000}, {2, 2000}, {3, 3000}, {29, 29000}, {30, 30000}, {31, 30000}, {4'294'967'295u, 30000}}) {
        EXPECT_EQ(backoff_delay(c.attempt, defaults).count(), c.ms) << c.attempt;
    }
    // The default timeouts are pinned here along with the back-off defaults.
    EXPECT_EQ(defaults.connect_timeout, 30s);
    EXPECT_EQ(defaults.idle_timeout, 75s);
    EXPECT_EQ(defaults.proof_period, 10s);
}

// How the accepted connection that follows four failures ends.
struct ProofCase {
    const char* name;
    enum How { EndsAtOnce, AfterAnEvent, AfterTheProofPeriod } how;
    const char* next_step;  // the back-off step scheduled when it has ended
};

class BackoffAfterAnAcceptedStream : public ::testing::TestWithParam<ProofCase> {};

// An accepted connection restarts the back-off count only if it delivered a data message or
// outlived the proof period. One that ends at once continues the count.
TEST_P(BackoffAfterAnAcceptedStream, RestartsOnlyOnceTheConnectionProvedItself) {
    const auto& c = GetParam();
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    // Every attempt is refused with 503 until accept_all, building up a run of failures.
    realtime.refuse_all(testing::json_reply(503, "{}"));
    auto clock = std::make_shared<testing::ManualClock>();
    auto timing = testing::test_timing();
    timing.proof_period = 500ms;
    timing.clock = clock;
    ListenerRun run(realtime.url(), {kChannel}, timing);

    // Each pause passes once the listener waits in it.
    const std::vector<std::pair<int, std::chrono::milliseconds>> pauses{{1, 20ms}, {2, 40ms}, {3, 60ms}};
    for (const auto& [step, pause] : pauses) {
        ASSERT_TRUE(logs.wait_for("[realtime] Scheduling reconnect #" + std::to_string(step) + " in " +
                                  std::to_string(pause.count()) + "ms"));
        ASSERT_TRUE(clock->wait_for_waiting());
        // Moving time on only after the listener waits in the pause makes each pause end in a
        // known order.
        clock->advance(pause);
    }
    ASSERT_TRUE(logs.wait_for("[realtime] Scheduling reconnect #4 in 60ms"));
    auto steps = scheduled(logs);
    steps.resize(4);
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "[realtime] Scheduling reconnect #1 in 20ms", "[realtime] Scheduling reconnect #2 in 40ms",
                         "[realtime] Scheduling reconnect #3 in 60ms", "[realtime] Scheduling reconnect #4 in 60ms"}));

    realtime.accept_all();
    ASSERT_TRUE(clock->wait_for_waiting());
    // This ends the fourth pause, and the attempt after it is accepted.
    clock->advance(60ms);
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(logs.wait_for("[realtime] SSE stream connected"));
    // Clearing the logs leaves only the lines that follow this stream, so front() below is the
    // step scheduled after it.
    logs.clear();
    if (c.how == ProofCase::AfterAnEvent) {
        stream->send(sse_event(user_event_json("e-1", "print.receipt", kChannel)));
        ASSERT_TRUE(run.handler().wait_events(1));
    }
    // 700 ms is past the 500 ms proof period set above.
    if (c.how == ProofCase::AfterTheProofPeriod) clock->advance(700ms);
    stream->close();
    ASSERT_TRUE(logs.wait_for("[realtime] SSE connection error: Realtime stream ended"));
    // Ending at once continues the count to #5 at the capped 60 ms; a proved connection restarts
    // it at #1 in 20 ms.
    ASSERT_TRUE(logs.wait_for(c.next_step)) << c.next_step;
    EXPECT_EQ(scheduled(logs).front(), c.next_step);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackoffAfterAnAcceptedStream,
                         ::testing::Values(ProofCase{"ending_at_once", ProofCase::EndsAtOnce,
                                                     "[realtime] Scheduling reconnect #5 in 60ms"},
                                           ProofCase{"after_a_data_message", ProofCase::AfterAnEvent,
                                                     "[realtime] Scheduling reconnect #1 in 20ms"},
                                           ProofCase{"after_the_proof_period", ProofCase::AfterTheProofPeriod,
                                                     "[realtime] Scheduling reconnect #1 in 20ms"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service whose every stream is accepted and ends at once, with or without asking the client to
// reconnect first.
struct ShortStreamCase {
    const char* name;
    std::string body;
};

class ShortLivedStreams : public ::testing::TestWithParam<ShortStreamCase> {};

// Streams that are accepted and end at once still advance the back-off, with or without a
// reconnect message first, so reconnections spread out instead of looping.
TEST_P(ShortLivedStreams, AreFollowedAfterGrowingDelaysNotInATightLoop) {
    const auto& c = GetParam();
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    FakeReply accepted;
    accepted.status = 200;
    accepted.content_type = "text/event-stream";
    accepted.body = c.body;
    // Every attempt is answered with this 200 event stream. "refuse_all" here only sets the answer
    // every request gets.
    realtime.refuse_all(accepted);
    auto clock = std::make_shared<testing::ManualClock>();
    auto timing = testing::test_timing();
    // A unit of 100 ms and a cap of 400 ms give steps of 100, 200, 300, 400, 400 and so on.
    timing.backoff_unit = 100ms;
    timing.backoff_cap = 400ms;
    timing.clock = clock;
    ListenerRun run(realtime.url(), {kChannel}, timing);

    // Two seconds of the listener's time, passed pause by pause once it waits in each.
    std::chrono::milliseconds passed{0};
    for (std::size_t k = 1; passed < 2s; ++k) {
        // The k-th back-off line must be logged before its pause can be read and passed.
        ASSERT_TRUE(testing::spin_until([&] { return scheduled(logs).size() >= k; })) << k;
        const std::string line = scheduled(logs)[k - 1];
        // The pause is the last word of the line: stoll reads "300ms" as 300 and stops at the
        // letters.
        const std::chrono::milliseconds pause{std::stoll(line.substr(line.rfind(' ') + 1))};
        ASSERT_TRUE(clock->wait_for_waiting());
        clock->advance(pause);
        // The loop stops once two seconds have passed: 100 + 200 + 300 + 400 + 400 + 400 + 400 =
        // 2200 ms after seven pauses.
        passed += pause;
    }
    // Delays of 100, 200, 300 and 400 ms, then 400 ms each: at most 7 connections in 2 s (a
    // tight loop makes thousands, a constant first step 20).
    const auto connections = realtime.requests().size();
    EXPECT_GE(connections, 2u);
    // The first connection plus one after each of at most seven pauses gives the upper bound of
    // eight.
    EXPECT_LE(connections, 8u);
    auto steps = scheduled(logs);
    ASSERT_GE(steps.size(), 3u);
    steps.resize(3);
    EXPECT_EQ(steps, (std::vector<std::string>{"[realtime] Scheduling reconnect #1 in 100ms",
                                               "[realtime] Scheduling reconnect #2 in 200ms",
                                               "[realtime] Scheduling reconnect #3 in 300ms"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortLivedStreams,
                         ::testing::Values(ShortStreamCase{"reconnect_at_once",
                                                           sse_event(R"({"type":"reconnect","timestamp":1})")},
                                           ShortStreamCase{"ending_at_once", ": bye\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reconnect message on a connection younger than the proof period waits the first back-off step,
// without logging a failure. One on an older connection reconnects at once.
TEST(RealtimeListener, TheServersReconnectIsFollowedAtOnceOnlyOnAConnectionOlderThanTheProofPeriod) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    auto clock = std::make_shared<testing::ManualClock>();
    auto timing = testing::test_timing();
    // Unit and cap are both 3 s, so any scheduled pause is 3000 ms; the proof period is 500 ms.
    timing.backoff_unit = 3s;
    timing.backoff_cap = 3s;
    timing.proof_period = 500ms;
    timing.clock = clock;
    ListenerRun run(realtime.url(), {kChannel}, timing);
    const std::string reconnect = sse_event(R"({"type":"reconnect","timestamp":7})");

    // A young connection: the reconnection waits the first back-off step, with no failure.
    auto young = realtime.next_connection();
    ASSERT_TRUE(young);
    ASSERT_TRUE(run.handler().wait_statuses(2));
    young->send(reconnect);
    ASSERT_TRUE(logs.wait_for("[realtime] Scheduling reconnect #1 in 3000ms"));
    ASSERT_TRUE(clock->wait_for_waiting());
    clock->advance(1s);
    // One second into the three-second step, no second request may arrive within 200 ms of real
    // time.
    EXPECT_FALSE(realtime.wait_requests(2, 200ms)) << "reconnected before its back-off step";
    clock->advance(2s);
    auto old = realtime.next_connection();
    ASSERT_TRUE(old);
    // The reconnect message's timestamp became the resume value.
    EXPECT_EQ(resume_value(old->request()), "7");

    // One that has been up longer: at once.
    ASSERT_TRUE(run.handler().wait_statuses(4));
    // 800 ms is past the 500 ms proof period, so this connection has proved itself.
    clock->advance(800ms);
    logs.clear();
    old->send(reconnect);
    auto next = realtime.next_connection(2500ms);
    ASSERT_TRUE(next);
    // No back-off line was logged between the reconnect message and the new connection.
    EXPECT_TRUE(scheduled(logs).empty());
    ASSERT_TRUE(run.handler().wait_statuses(6));
    // No "disconnected" appears in the statuses, since neither switch counted as a failure.
    EXPECT_EQ(run.handler().statuses(), (std::vector<std::string>{"connecting", "connected", "connecting", "connected",
                                                                  "connecting", "connected"}));
    EXPECT_TRUE(connection_errors(logs).empty());
}

// Whether `value` is the resume time of a message that came between `from` and `to`: the margin
// before its arrival, but no earlier than the first attempt's `start`.
::testing::AssertionResult is_resume_time(const std::string& value, std::uint64_t start, std::uint64_t from,
                                          std::uint64_t to, std::chrono::milliseconds margin = kResumeMargin) {
    // At most 19 digits keeps the value within what stoull can hold in 64 bits, so the parse below
    // cannot throw.
    if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), ::isdigit)) {
        return ::testing::AssertionFailure() << "not a time: " << value.substr(0, 80);
    }
    const auto time = std::stoull(value);
    const auto back = static_cast<std::uint64_t>(margin.count());
    const auto lowest = std::max(start, from - back), highest = std::max(start, to - back);
    if (time < lowest || time > highest) {
        return ::testing::AssertionFailure() << time << " is not in [" << lowest << ", " << highest << "]";
    }
    return ::testing::AssertionSuccess();
}

// An id over 1024 bytes is handed on but not kept as the cursor. The next connection resumes by
// time from that message's arrival.
TEST(RealtimeListener, AnIdTooLongToSendBackIsHandedOnAndTheChannelResumesByTimeFromIt) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    const std::string start = resume_value(first->request());
    // 200 * 1024 = 204800 bytes, the size the log line reports.
    const std::string long_id(200 * 1024, 'x');
    first->send(sse_event(user_event_json("e-1", "print.receipt", kChannel)));
    ASSERT_TRUE(run.handler().wait_events(1));
    // The arrival of the long-id message falls after this reading, which becomes the lower bound
    // of the expected resume time.
    const auto sent = now_ms();
    first->send(sse_event(user_event_json(long_id, "print.receipt", kChannel)));
    ASSERT_TRUE(run.handler().wait_events(2));
    EXPECT_EQ(run.handler().events()[1].id, long_id);
    EXPECT_TRUE(logs.contains("[realtime] Cursor of 204800 bytes not kept (longer than 1024 bytes)"));
    first->close();

    // Not "e-1", which the service would follow with the long one again.
    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    // The resume is a time inside the window that is_resume_time computes from the start, the send
    // and now.
    EXPECT_TRUE(is_resume_time(resume_value(second->request()), std::stoull(start), sent, now_ms()));
}

// A 414 answer drops the cursors, and the next attempt resumes by time from the last message's
// arrival.
TEST(RealtimeListener, AQueryRefusedAsTooLongIsFollowedByOneFromTheTimeOfTheLastMessage) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    FakeReply too_long = testing::json_reply(414, R"({"message":"URI Too Long"})");
    // Targets over 600 bytes get a 414. The 1000-byte id below passes the 1024-byte limit on kept
    // cursors but makes the query too long.
    realtime.refuse_targets_longer_than(600, too_long);
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    const std::string start = resume_value(first->request());
    const auto sent = now_ms();
    // An id the listener keeps (1,000 bytes) that makes the query longer than the service takes.
    first->send(sse_event(user_event_json(std::string(1000, 'k'), "print.receipt", kChannel)));
    ASSERT_TRUE(run.handler().wait_events(1));
    first->close();

    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    EXPECT_TRUE(is_resume_time(resume_value(second->request()), std::stoull(start), sent, now_ms()));
    // Three requests: the first stream, the attempt refused with 414, and the one that resumed by
    // time.
    EXPECT_EQ(realtime.requests().size(), 3u);
    EXPECT_TRUE(logs.contains("[realtime] SSE connection error: Realtime connection failed: HTTP 414 URI Too Long"));
    EXPECT_TRUE(
        logs.contains("[realtime] Cursors dropped after HTTP 414; resuming from " + resume_value(second->request())));
}

// A refusal that follows a connection which left a cursor.
struct RefusalCase {
    const char* name;
    int status;
    bool drops_cursors;
};

class RefusalAfterACursor : public ::testing::TestWithParam<RefusalCase> {};

// Only statuses that refuse the query itself drop the cursors. Others keep "e-1" for the attempt
// after them.
TEST_P(RefusalAfterACursor, DropsTheCursorsOnlyWhenTheQueryWasRefused) {
    const auto& c = GetParam();
    FakeTembraService service;
    FakeRealtime realtime(service);
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    const std::string start = resume_value(first->request());
    const auto sent = now_ms();
    first->send(sse_event(user_event_json("e-1", "print.receipt", kChannel)));
    ASSERT_TRUE(run.handler().wait_events(1));
    // Only the attempt right after the close is refused; the one after it is accepted.
    realtime.refuse_next(testing::json_reply(c.status, "{}"));
    first->close();

    auto third = realtime.next_connection();
    ASSERT_TRUE(third);
    auto requests = realtime.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The refused request, the second one, still carried the cursor.
    EXPECT_EQ(resume_value(requests[1]), "e-1");
    // Dropped, the cursor gives way to the margin before the message's arrival.
    if (c.drops_cursors) {
        EXPECT_TRUE(is_resume_time(resume_value(third->request()), std::stoull(start), sent, now_ms()));
    } else {
        EXPECT_EQ(resume_value(third->request()), "e-1");
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, RefusalAfterACursor,
                         ::testing::Values(RefusalCase{"bad_request", 400, true},
                                           RefusalCase{"uri_too_long", 414, true}, RefusalCase{"not_found", 404, false},
                                           RefusalCase{"gone", 410, false}, RefusalCase{"unauthorized", 401, false},
                                           RefusalCase{"forbidden", 403, false},
                                           RefusalCase{"too_many_requests", 429, false},
                                           RefusalCase{"unavailable", 503, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A resume by time when the service's clock is not this computer's. The run has been going for
// `run_age` when a message is taken and the stream ends; an event made while it is down must
// come, and one the service held from long before the run must not.
struct SkewCase {
    const char* name;
    std::chrono::milliseconds service_ahead;  // negative: the service's clock is behind
    std::chrono::milliseconds run_age;
    enum Ending { kBadRequest, kTooLong, kIdNotKept } ending;
};

class ResumeByTimeAcrossClocks : public ::testing::TestWithParam<SkewCase> {};

// The program's clock, with a wall time the test moves on by `ahead` milliseconds.
class MovedWallClock : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return real_clock()->now(); }
    std::chrono::system_clock::time_point wall_now() const override {
        return real_clock()->wall_now() + std::chrono::milliseconds(ahead.load());
    }
    void add_timeout(Race& race, std::chrono::milliseconds timeout, int index) override {
        real_clock()->add_timeout(race, timeout, index);
    }
    // Wall time in milliseconds since the epoch, as resume values are written.
    std::uint64_t wall_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count());
    }
    // Atomic because the test thread changes it while the listener's thread reads wall time.
    std::atomic<std::int64_t> ahead = 0;
};

// A resume by time from this computer's clock still includes what the service made while the
// stream was down, and not what it held from long before the run.
TEST_P(ResumeByTimeAcrossClocks, SkipsNothingMadeWhileTheStreamWasDown) {
    const auto& c = GetParam();
    FakeTembraService service;
    FakeRealtime realtime(service);
    realtime.refuse_targets_longer_than(600, testing::json_reply(414, R"({"message":"URI Too Long"})"));
    // Long before the run, by the service's clock.
    realtime.set_clock_offset(c.service_ahead - 1h);
    realtime.publish("e-0", "print.receipt", kChannel);
    realtime.set_clock_offset(c.service_ahead);

    // This computer's clock, which the test moves on together with the service's.
    auto moved = std::make_shared<MovedWallClock>();
    auto timing = testing::test_timing();
    timing.clock = moved;
    ListenerRun run(realtime.url(), {kChannel}, timing);
    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    const auto start = std::stoull(resume_value(first->request()));
    // Both clocks move on by the run's age together, keeping their difference at service_ahead.
    moved->ahead += c.run_age.count();
    realtime.set_clock_offset(c.service_ahead + c.run_age);

    // A 3-byte id keeps the cursor, 1000 bytes makes the query longer than the 600 allowed, and
    // 2048 is over the 1024-byte limit for kept ids.
    const std::size_t id_bytes = c.ending == SkewCase::kTooLong ? 1000 : c.ending == SkewCase::kIdNotKept ? 2048 : 3;
    // The id starts with "e-1" and is padded with '1's to id_bytes, so the 3-byte case is exactly
    // "e-1".
    const std::string taken = "e-1" + std::string(id_bytes - 3, '1');
    // The message's arrival, as the listener notes it, falls after this reading.
    const auto before = moved->wall_ms();
    realtime.publish(taken, "print.receipt", kChannel);
    ASSERT_TRUE(run.handler().wait_events(1));
    // Every later attempt is refused until the event below is made.
    if (c.ending == SkewCase::kBadRequest) realtime.refuse_next(testing::json_reply(400, "{}"));
    realtime.refuse_all(testing::json_reply(503, "{}"));
    first->close();
    // Three requests: the first stream and two refused attempts, so the listener has lost its
    // cursor before e-2 is made.
    ASSERT_TRUE(realtime.wait_requests(3));
    // The listener noted the arrival once the handler had the message, before it reconnected.
    const auto after = moved->wall_ms();
    realtime.publish("e-2", "print.receipt", kChannel);
    realtime.accept_all();

    auto next = realtime.next_connection();
    ASSERT_TRUE(next);
    // The resume time lies within the margin before the taken message's arrival, bounded below by
    // the start.
    EXPECT_TRUE(is_resume_time(resume_value(next->request()), start, before, after));
    // The taken one comes again (the service's replay starts before it), then the one made while
    // the stream was down; the one from before the run does not.
    ASSERT_TRUE(run.handler().wait_events(3));
    std::vector<std::string> ids;
    for (const auto& event : run.handler().events()) ids.push_back(event.id);
    // The replay starts before the taken message, so it comes twice; e-2 comes once and e-0 not at
    // all.
    EXPECT_EQ(ids, (std::vector<std::string>{taken, taken, "e-2"}));
}

INSTANTIATE_TEST_SUITE_P(Clocks, ResumeByTimeAcrossClocks,
                         ::testing::Values(SkewCase{"behind_bad_request", -2min, 10min, SkewCase::kBadRequest},
                                           SkewCase{"behind_too_long", -2min, 10min, SkewCase::kTooLong},
                                           SkewCase{"behind_id_not_kept", -2min, 10min, SkewCase::kIdNotKept},
                                           // A young run: the resume lies at the first attempt.
                                           SkewCase{"ahead_bad_request", 2min, 0min, SkewCase::kBadRequest},
                                           SkewCase{"ahead_too_long", 2min, 0min, SkewCase::kTooLong},
                                           SkewCase{"ahead_id_not_kept", 2min, 0min, SkewCase::kIdNotKept},
                                           SkewCase{"exact_bad_request", 0min, 10min, SkewCase::kBadRequest}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fake service's replay, read by a plain client: what follows a known id, or a time.
TEST(FakeRealtimeReplay, SendsAgainWhatFollowsTheResumeValue) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    realtime.publish("e-1", "print.receipt", kChannel);
    realtime.publish("e-2", "print.receipt", kChannel);
    realtime.publish("x-1", "print.receipt", "organization:7:printer");
    const auto between = realtime.now_millis();
    while (realtime.now_millis() == between) std::this_thread::yield();
    realtime.publish("e-3", "print.receipt", kChannel);

    auto received = [&](const std::string& resume) {
        httplib::Client client("127.0.0.1", service.port());
        // Five seconds bounds a read that never sees e-3.
        client.set_read_timeout(5, 0);
        std::string body;
        client.Get(std::string(testing::kRealtimePath) + "?" + kChannelQuery + resume,
                   [&](const char* data, size_t size) {
                       body.append(data, size);
                       // Returning false from the content receiver ends the read once e-3 is in
                       // the body.
                       return body.find("\"e-3\"") == std::string::npos;  // the last one ends the read
                   });
        std::vector<std::string> ids;
        for (const char* id : {"e-1", "e-2", "x-1", "e-3"}) {
            if (body.find(std::string("\"") + id + "\"") != std::string::npos) ids.push_back(id);
        }
        return ids;
    };
    // After e-1 come e-2 and e-3; x-1 belongs to another channel and never comes.
    EXPECT_EQ(received("e-1"), (std::vector<std::string>{"e-2", "e-3"}));
    // A resume time of `between` gives only e-3, the one stamped after it.
    EXPECT_EQ(received(std::to_string(between)), (std::vector<std::string>{"e-3"}));
    // A time of 0 gives every message of the channel.
    EXPECT_EQ(received("0"), (std::vector<std::string>{"e-1", "e-2", "e-3"}));
    EXPECT_EQ(realtime.resent(), 3u) << "e-3 twice and e-2 once went out before";
}

// After messages were taken, whatever ends the connection, the next one resumes where no
// message is missed by a service that replays after the resume value. From a cursor nothing taken
// is sent again; a resume by time starts earlier than the last message, and the taken ones that
// come again are the handler's to recognise.
struct ResumeCase {
    const char* name;
    std::size_t third_id_bytes;  // the id of the third message
    bool by_time;                // the next connection resumes by time
    std::function<void(FakeRealtime&, testing::FakeStream&)> disturb;
};

class ResumeAfterTakenMessages : public ::testing::TestWithParam<ResumeCase> {};

// The next connection misses no message. Resuming by time repeats the three taken messages, and
// resuming from a cursor repeats none.
TEST_P(ResumeAfterTakenMessages, MissesNoneAndRepeatsOnlyByTime) {
    const auto& c = GetParam();
    FakeTembraService service;
    FakeRealtime realtime(service);
    realtime.refuse_targets_longer_than(600, testing::json_reply(414, R"({"message":"URI Too Long"})"));
    auto timing = testing::test_timing();
    // A 500 ms idle timeout lets the "silence" row end the connection without action from the
    // test.
    timing.idle_timeout = 500ms;
    ListenerRun run(realtime.url(), {kChannel}, timing);

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    // The messages are stamped after the millisecond of the first attempt, which a resume by time
    // never goes before, so that all three come again.
    testing::spin_for(5ms);
    const std::string third(c.third_id_bytes, '3');
    for (const std::string& id : {std::string("e-1"), std::string("e-2"), third}) {
        realtime.publish(id, "print.receipt", kChannel);
    }
    ASSERT_TRUE(run.handler().wait_events(3));
    // The row's disturbance ends the first connection after all three messages were taken.
    c.disturb(realtime, *first);

    auto next = realtime.next_connection();
    ASSERT_TRUE(next);
    realtime.publish("e-4", "print.receipt", kChannel);
    // A replay is sent as the connection opens, ahead of e-4.
    const std::size_t repeats = c.by_time ? 3 : 0;
    ASSERT_TRUE(run.handler().wait_events(4 + repeats));
    std::vector<std::string> ids;
    for (const auto& event : run.handler().events()) ids.push_back(event.id);
    std::vector<std::string> expected{"e-1", "e-2", third};
    if (c.by_time) expected.insert(expected.end(), {"e-1", "e-2", third});
    expected.push_back("e-4");
    EXPECT_EQ(ids, expected);
    // The fake's count of resent messages must match the repeats seen by the handler.
    EXPECT_EQ(realtime.resent(), repeats);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeAfterTakenMessages,
    ::testing::Values(
        ResumeCase{"bad_request", 3, true,
                   [](FakeRealtime& realtime, testing::FakeStream& stream) {
                       realtime.refuse_next(testing::json_reply(400, "{}"));
                       stream.close();
                   }},
        // A kept id of 1,000 bytes makes the query longer than the service takes.
        ResumeCase{"uri_too_long", 1000, true, [](FakeRealtime&, testing::FakeStream& stream) { stream.close(); }},
        ResumeCase{"id_too_long_to_keep", 2048, true,
                   [](FakeRealtime&, testing::FakeStream& stream) { stream.close(); }},
        ResumeCase{"silence", 3, false, [](FakeRealtime&, testing::FakeStream&) {}},
        ResumeCase{"dropped", 3, false, [](FakeRealtime&, testing::FakeStream& stream) { stream.abort(); }},
        ResumeCase{"unavailable", 3, false,
                   [](FakeRealtime& realtime, testing::FakeStream& stream) {
                       realtime.refuse_next(testing::json_reply(503, "{}"));
                       stream.close();
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds requests of the fake service until it opens.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers wakeups without an open and an open that came before the wait.
        cv_.wait(lock, [&] { return open_; });
    }
    // Sets the flag under the lock, then wakes every waiter after releasing it.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Unanswered ordinary requests to the same host do not hold up the listener's reconnection there.
TEST(RealtimeListener, RequestsStalledAtTheSameServiceDoNotHoldUpTheReconnection) {
    FakeTembraService service;
    auto gate = std::make_shared<Gate>();
    // Declared after the service, it is destroyed first, so the gate opens and the stalled
    // handlers return even when an assertion ends the test early.
    struct OpenAtTheEnd {
        std::shared_ptr<Gate> gate;
        ~OpenAtTheEnd() { gate->open(); }
    } open_at_the_end{gate};
    service.on("POST", "/stalled", [gate](const testing::FakeRequest&) {
        gate->wait();
        return testing::json_reply(200, "{}");
    });
    FakeRealtime realtime(service);
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());
    auto first = realtime.next_connection();
    ASSERT_TRUE(first);

    // More requests than Qt serves at once to one host, sent from the listener's thread by the
    // program's ordinary clients, none of them answered.
    const std::string stalled = service.base_url() + "/stalled";
    // Eight requests go out, more than the per-host limit the comment above refers to; their
    // results are ignored.
    for (int i = 0; i < 8; ++i) {
        Runtime::instance().spawn([stalled]() -> QCoro::Task<> {
            HttpRequest request;
            request.method = "POST";
            request.url = stalled;
            request.body = "{}";
            (void)co_await default_client().send(request);
        });
    }
    // Waiting for five to arrive shows the service holds a batch of them unanswered before the
    // stream is closed.
    ASSERT_TRUE(service.wait_requests("POST", "/stalled", 5, 10s));

    first->close();
    // The second connection must arrive within 5 s even though the stalled requests are still
    // open.
    auto second = realtime.next_connection(5s);
    EXPECT_TRUE(second) << "the reconnection queued behind the stalled requests";
}

// A signal during a back-off pause starts an attempt at once, and that attempt's failure schedules
// step #1 again instead of #2.
TEST(RealtimeListener, SignalDuringTheBackoffReconnectsAtOnceAndRestartsTheCount) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    realtime.refuse_all(testing::json_reply(503, "{}"));
    auto timing = testing::test_timing();
    // A 60 s step keeps the listener in its pause until the signal.
    timing.backoff_unit = 60s;
    timing.backoff_cap = 120s;
    ListenerRun run(realtime.url(), {kChannel}, timing);

    ASSERT_TRUE(logs.wait_for("[realtime] Scheduling reconnect #1 in 60000ms"));
    logs.clear();
    run.notify();
    // The second request shows the signal ended the pause long before its 60 s.
    ASSERT_TRUE(realtime.wait_requests(2));
    ASSERT_TRUE(logs.wait_for("[realtime] Scheduling reconnect #1 in 60000ms"));
    EXPECT_EQ(run.handler().statuses(),
              (std::vector<std::string>{"connecting", "disconnected", "connecting", "disconnected"}));
}

// A signal while waiting for the answer's head drops that request. No failure is logged and no
// "disconnected" is reported.
TEST(RealtimeListener, SignalDuringTheConnectDropsTheRequestWithoutAFailure) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    // Holding the first answer for a second leaves the listener waiting for its head when the
    // signal arrives.
    realtime.delay_next(1s);
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    ASSERT_TRUE(realtime.wait_requests(1));
    run.notify();
    ASSERT_TRUE(realtime.wait_requests(2));
    ASSERT_TRUE(run.handler().wait_statuses(3));
    // The dropped attempt shows only "connecting" before the next attempt's pair.
    EXPECT_EQ(run.handler().statuses(), (std::vector<std::string>{"connecting", "connecting", "connected"}));
    EXPECT_TRUE(connection_errors(logs).empty());
}

// A signal while reading opens a new connection and closes the old one, with no failure logged.
TEST(RealtimeListener, SignalDuringTheReadReconnectsAndClosesTheOldStream) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    ASSERT_TRUE(run.handler().wait_statuses(2));
    run.notify();
    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    EXPECT_TRUE(testing::wait_client_closed(*first));
    ASSERT_TRUE(run.handler().wait_statuses(4));
    EXPECT_EQ(run.handler().statuses(),
              (std::vector<std::string>{"connecting", "connected", "connecting", "connected"}));
    EXPECT_TRUE(connection_errors(logs).empty());
}

// Signals that arrive while the listener is inside the handler lead to a single reconnection.
TEST(RealtimeListener, SeveralSignalsWhileBusyReconnectOnce) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing());

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    // Held events keep the handler from returning until release, so the signals arrive while the
    // listener is busy.
    run.handler().hold_events();
    first->send(sse_event(user_event_json("e-1", "print.receipt", kChannel)));
    ASSERT_TRUE(run.handler().wait_events(1));  // the listener is now inside the handler
    run.notify();
    run.notify();
    run.notify();
    run.handler().release();

    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    // The cursor of the message being handled when the signals came is kept for the reconnection.
    EXPECT_EQ(resume_value(second->request()), "e-1");
    // The second connection is read: no stored notification is left to end it.
    second->send(sse_event(user_event_json("e-2", "print.receipt", kChannel)));
    ASSERT_TRUE(run.handler().wait_events(2));
    EXPECT_EQ(run.handler().events()[1].id, "e-2");
    // Exactly two requests: the three signals caused one reconnection.
    EXPECT_EQ(realtime.requests().size(), 2u);
}

// A stream with no data past the idle timeout is replaced at once, without a failure or a back-off
// step.
TEST(RealtimeListener, SilenceReconnectsAtOnceWithoutAFailure) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    auto timing = testing::test_timing();
    timing.idle_timeout = 200ms;
    ListenerRun run(realtime.url(), {kChannel}, timing);

    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    // A 200 ms limit is logged as "0.2s".
    ASSERT_TRUE(logs.wait_for("[realtime] No data for 0.2s, reconnecting"));
    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    EXPECT_TRUE(testing::wait_client_closed(*first));
    ASSERT_TRUE(run.handler().wait_statuses(4));
    auto statuses = run.handler().statuses();
    statuses.resize(4);
    EXPECT_EQ(statuses, (std::vector<std::string>{"connecting", "connected", "connecting", "connected"}));
    EXPECT_TRUE(connection_errors(logs).empty());
    // No back-off line: silence is not counted as a failure.
    EXPECT_TRUE(scheduled(logs).empty());
}

// The idle time restarts with each piece read, so steady comment lines keep a connection up past
// the limit.
TEST(RealtimeListener, SilenceIsMeasuredFromTheLastPiece) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    auto clock = std::make_shared<testing::ManualClock>();
    auto timing = testing::test_timing();
    timing.idle_timeout = 1s;
    timing.clock = clock;
    ListenerRun run(realtime.url(), {kChannel}, timing);

    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run.handler().wait_statuses(2));
    // Comment lines at a tenth of the limit, for more than twice the limit in all: each is read
    // (the listener waits anew) before the time moves on.
    for (int i = 0; i < 25; ++i) {
        // armed() counts how often the listener started a timed wait; waiting for it to pass this
        // count shows the piece was read and the wait restarted.
        const std::size_t armed = clock->armed();
        stream->send(": keep-alive\n");
        ASSERT_TRUE(clock->wait_for_armed(armed)) << i;
        // 25 pieces 100 ms apart make 2.5 s, more than twice the 1 s limit.
        clock->advance(100ms);
    }
    EXPECT_FALSE(logs.contains("[realtime] No data for 1s, reconnecting"));
    EXPECT_EQ(realtime.requests().size(), 1u);
    // A full second with no piece after the last one triggers the silence.
    clock->advance(1s);
    ASSERT_TRUE(logs.wait_for("[realtime] No data for 1s, reconnecting"));
}

// Where the task waits when it is aborted.
struct AbortCase {
    const char* name;
    enum At { Connect, Read, Backoff } at;
};

class Abort : public ::testing::TestWithParam<AbortCase> {};

// Stopping the run in any wait ends the task without a new status or log line, and closes any
// connection it held.
TEST_P(Abort, EndsTheTaskAtOnceWithoutAReportAndClosesTheConnection) {
    const auto& c = GetParam();
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    auto timing = testing::test_timing();
    // A 60 s step keeps the Backoff row waiting in its pause.
    timing.backoff_unit = 60s;
    timing.backoff_cap = 120s;
    if (c.at == AbortCase::Connect) realtime.delay_next(500ms);
    if (c.at == AbortCase::Backoff) realtime.refuse_all(testing::json_reply(503, "{}"));
    ListenerRun run(realtime.url(), {kChannel}, timing);

    std::shared_ptr<testing::FakeStream> stream;
    switch (c.at) {
        case AbortCase::Connect: ASSERT_TRUE(realtime.wait_requests(1)); break;
        case AbortCase::Read:
            stream = realtime.next_connection();
            ASSERT_TRUE(stream);
            // Waiting for this line, which follows the "connected" report, keeps that report out
            // of the comparison below.
            ASSERT_TRUE(logs.wait_for("[realtime] SSE stream connected"));  // logged after the report
            break;
        case AbortCase::Backoff: ASSERT_TRUE(logs.wait_for("[realtime] Scheduling reconnect #1 in 60000ms")); break;
    }
    const auto statuses = run.handler().statuses();
    // The number of log records is noted so the test can check that stopping adds none.
    const auto records = logs.records().size();
    ASSERT_TRUE(run.stop(5s));
    EXPECT_EQ(run.handler().statuses(), statuses);
    EXPECT_EQ(logs.records().size(), records);
    // The delayed answer is served after the stop, and the listener must close the connection it
    // never read.
    if (c.at == AbortCase::Connect) stream = realtime.next_connection(5s);  // served after its delay
    if (c.at != AbortCase::Backoff) {
        ASSERT_TRUE(stream);
        EXPECT_TRUE(testing::wait_client_closed(*stream));
    }
    // One request in every row: stopping never led to another attempt.
    EXPECT_EQ(realtime.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Waits, Abort,
                         ::testing::Values(AbortCase{"connect", AbortCase::Connect}, AbortCase{"read", AbortCase::Read},
                                           AbortCase{"backoff", AbortCase::Backoff}),
                         [](const auto& info) { return std::string(info.param.name); });

// A builder that rejects its settings ends the task with one "error" status and one logged reason,
// and no request is made.
TEST(RealtimeListener, EndsWithAnErrorReportWhenItsClientCannotBeBuilt) {
    FakeTembraService service;
    FakeRealtime realtime(service);
    LogCapture logs;
    HttpClientBuilder rejected;
    // A newline is not allowed in a header value, so the builder rejects it.
    rejected.user_agent("bad\nvalue");
    ListenerRun run(realtime.url(), {kChannel}, testing::test_timing(), std::make_shared<testing::RecordingHandler>(),
                    rejected);

    ASSERT_TRUE(run.ended(5s));
    EXPECT_EQ(run.handler().statuses(), std::vector<std::string>{"error"});
    EXPECT_EQ(logs.messages(LogLevel::Error, "::realtime"),
              std::vector<std::string>{
                  "[realtime] Failed to build HTTP client: builder error: failed to parse header value"});
    EXPECT_TRUE(realtime.requests().empty());
}

// Every channel is named first, in the order given, followed by one last_ack_ per channel, each
// percent-encoded. A channel with a cursor sends it, one without sends the time, and cursors for
// other channels are left out.
TEST(RealtimeQuery, NamesEveryChannelThenItsResumeValue) {
    CursorMap cursors{{"b c", "k&1"}, {"elsewhere", "z"}};
    // "a:1" has no cursor and gets the time; "b c" sends "k&1" with the '&' as %26; "elsewhere" is
    // not listed.
    EXPECT_EQ(realtime_query({"a:1", "b c"}, cursors, 1700000000123),
              "channel=a%3A1&channel=b%20c&last_ack_a%3A1=1700000000123&last_ack_b%20c=k%261");
    // With no cursors, the single channel's resume value is the given time, 5.
    EXPECT_EQ(realtime_query({kChannel}, {}, 5), kChannelQuery + "5");
}

}  // namespace
}  // namespace tembra
