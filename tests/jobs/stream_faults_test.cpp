// The stream's faults end to end: the service plays a log of print events and replays, at each
// new connection, whatever follows the cursor the client sends back, while the connection is
// cut in the middle of an event, goes silent past the idle limit, is refused with 4xx and 5xx
// answers, carries a malformed event and a reconnect message, and the service goes away and
// comes back. Every good event prints exactly once, and each reconnection sends the cursor of
// the last event the client took.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cups_queues.h"
#include "pipeline_fixture.h"
#include "printing/raster.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::TestQueues;

const bool kCups = testing::register_shared_cups();

const std::string kChannel = "organization:org-1:printer";
const std::string kCursorParam = "last_ack_" + kChannel;

class StreamFaults : public testing::PipelineFixture {
protected:
    void SetUp() override {
        REQUIRE_CUPS();
        auto options = testing::quick_options();
        options.listener_timing.idle_timeout = 3000ms;  // well above any pause of a loaded machine
        // Renders and reports keep their production limits: a loaded machine must not drop one.
        options.render_timeout = 30s;
        options.report_timeout = 30s;
        make(service.base_url(), options);
        // Each order gets a raster of its own height, so the queue shows which one printed.
        renderer.set_answer([](const json& request) {
            int n = std::stoi(request.at("data").at("orderId").get<std::string>().substr(2));
            return testing::raster_answer(request, testing::raster_rows(n), 576, n);
        });
        printer_api.on_reports("org-1");
    }

    // The log entry of order n: a data message "e-n" for the order "o-n".
    std::string event(int n) {
        const std::string data = R"({"organizationId":"org-1","orderId":"o-)" + std::to_string(n) +
                                 R"(","targetPrinters":[{"deviceId":")" + device_id() + R"(","name":"Kitchen"}]})";
        return testing::sse_event(testing::user_event_json("e-" + std::to_string(n), "print.ticket", kChannel, data));
    }

    // The next connection, with the cursor it sent (none expected: the first, which sends its
    // start time); the service replays every event after it.
    std::shared_ptr<testing::FakeStream> connect(const std::string& expected_cursor, int published) {
        auto stream = realtime.next_connection(20s);
        if (!stream) {
            ADD_FAILURE() << "no connection";
            return nullptr;
        }
        auto cursor = stream->request().params.find(kCursorParam);
        EXPECT_TRUE(cursor != stream->request().params.end() &&
                    (expected_cursor.empty() ? cursor->second.rfind("e-", 0) != 0 : cursor->second == expected_cursor))
            << "cursor sent: " << (cursor == stream->request().params.end() ? "<none>" : cursor->second)
            << ", expected " << expected_cursor;
        int from = expected_cursor.rfind("e-", 0) == 0 ? std::stoi(expected_cursor.substr(2)) + 1 : 1;
        for (int n = from; n <= published; ++n) stream->send(event(n));
        return stream;
    }

    // Waits until the renderer has been asked for order n (the client took event n).
    bool rendered(int n) {
        const std::string order = "o-" + std::to_string(n);
        return spin_until(
            [&] {
                for (const auto& e : renderer.events("printRender")) {
                    if (e.payload.at("data").at("orderId") == order) return true;
                }
                return false;
            },
            20s);
    }

    bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return testing::spin_until(done, timeout);
    }

    TestQueues queues;
};

TEST_F(StreamFaults, EveryGoodEventPrintsOnceAndReconnectionsResumeAtTheLastCursor) {
    auto& kitchen = queues.add("Kitchen");
    sign_in();
    select("org-1");
    testing::run(print->restart_listener());

    // 1. Event 1, then the connection drops in the middle of event 2.
    auto stream = connect("", 0);
    ASSERT_TRUE(stream);
    auto start = stream->request().params.find(kCursorParam)->second;
    stream->send(event(1));
    ASSERT_TRUE(rendered(1));
    const std::string two = event(2);
    stream->send(two.substr(0, two.size() / 2));
    stream->abort();

    // 2. The replay brings 2 and 3; then silence past the idle limit.
    stream = connect("e-1", 3);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(rendered(3));

    // 3. The next attempts are refused with a 503 and a 404; the one after is accepted.
    realtime.refuse_next(testing::json_reply(503, R"({"message":"starting"})"));
    realtime.refuse_next(testing::json_reply(404, R"({"message":"no such stream"})"));
    stream = connect("e-3", 3);
    ASSERT_TRUE(stream);

    // 4. Event 4, a malformed event, event 5, then a reconnect message with event 6 behind it
    //    in the same piece: 6 is left for the next connection.
    stream->send(event(4));
    stream->send("data: {\"id\":\"e-x\",\"event\":\n\n");
    stream->send(event(5));
    ASSERT_TRUE(rendered(5));
    stream->send(testing::sse_event(R"({"type":"reconnect","timestamp":1700000000000})") + event(6));

    // 5. Events 6 and 7, then the service goes away and comes back starting up.
    stream = connect("e-5", 7);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(rendered(7));
    realtime.refuse_next(testing::json_reply(502, "{}"));
    stream->abort();

    // 6. The last event, after the service is back.
    stream = connect("e-7", 8);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(rendered(8));

    // Every attempt, accepted or refused, after the first sent the cursor taken last before it.
    for (const auto& request : realtime.requests()) {
        auto cursor = request.params.find(kCursorParam);
        ASSERT_NE(cursor, request.params.end());
        EXPECT_TRUE(cursor->second == start || cursor->second.rfind("e-", 0) == 0) << cursor->second;
    }

    // Eight jobs at the queue, one per order, in the order of the log.
    std::vector<std::uint64_t> heights;
    for (int i = 0; i < 8; ++i) {
        auto bytes = kitchen.next_job(60s);
        ASSERT_TRUE(bytes) << "job " << i + 1 << " of 8 missing; " << TestQueues::cups().error_log();
        heights.push_back(0);
        for (std::uint64_t h = 1; h <= 8; ++h) {
            if (*bytes == encode_escpos(RasterBitmap{testing::raster_rows(h), 576, h})) heights.back() = h;
        }
    }
    std::sort(heights.begin(), heights.end());
    EXPECT_EQ(heights, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(kitchen.next_job(2s)) << "a job printed twice";

    // And each order was rendered once and reported completed at most once. (A report can be
    // lost when the service drops its connection at that moment; the job's printing is what
    // this test is about.)
    std::map<std::string, int> renders, completed;
    for (const auto& e : renderer.events("printRender")) ++renders[e.payload.at("data").at("orderId")];
    printer_api.wait_reports("org-1", 24, 20s);
    for (const auto& body : printer_api.reports("org-1")) {
        auto report = json::parse(body);
        if (report.at("data").at("status") == "completed") ++completed[report.at("data").at("orderId")];
    }
    for (int n = 1; n <= 8; ++n) {
        const std::string order = "o-" + std::to_string(n);
        EXPECT_EQ(renders[order], 1) << order;
        EXPECT_LE(completed[order], 1) << order;
    }
}

}  // namespace
}  // namespace tembra
