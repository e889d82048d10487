#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "program/print_program.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

const std::string kChannel = "organization:org-1:printer";

// Connections the program opened to the organization's stream.
std::size_t stream_connections(const FakeRealtime& realtime) {
    std::size_t count = 0;
    for (const auto& request : realtime.requests()) {
        auto channel = request.params.find("channel");
        if (channel != request.params.end() && channel->second == kChannel) ++count;
    }
    return count;
}

// A service that accepts every stream and ends it at once, asking the program to reconnect
// first or not.
struct ShortStreamCase {
    const char* name;
    std::string body;
};

class ProgramShortStreams : public ::testing::TestWithParam<ShortStreamCase> {};

TEST_P(ProgramShortStreams, AreReconnectedAfterGrowingDelays) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    FakeReply accepted;
    accepted.status = 200;
    accepted.content_type = "text/event-stream";
    accepted.body = GetParam().body;
    shop.realtime.refuse_all(accepted);

    const auto before = stream_connections(shop.realtime);
    shop.stream->close();
    spin_for(6s);  // (reading the program's output meanwhile)
    // Delays of 1, 2, 3 s and on between the tries: 3 connections in 6 s, give or take one
    // (a tight loop makes thousands, a constant 1 s six).
    const auto connections = stream_connections(shop.realtime) - before;
    EXPECT_GE(connections, 2u) << shop.program.output();
    EXPECT_LE(connections, 4u) << shop.program.output();
    const std::string out = shop.program.output();
    EXPECT_NE(out.find("[realtime] Scheduling reconnect #3 in 3000ms"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramShortStreams,
                         ::testing::Values(ShortStreamCase{"reconnect_at_once",
                                                           sse_event(R"({"type":"reconnect","timestamp":1})")},
                                           ShortStreamCase{"ending_at_once", ": bye\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An event id of 200 KB would make every later request too long for the service (it answers
// 414): the event is handled, its id is not kept, and the stream comes back, resuming by time
// from no earlier than the event.
TEST(ProgramStream, ComesBackAfterAnEventWithAnIdTooLongToSendBack) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string start = shop.stream->request().params.find("last_ack_" + kChannel)->second;

    const std::string long_id(200 * 1024, 'x');
    shop.stream->send(sse_event(user_event_json(long_id, "print.unknown", kChannel)));
    ASSERT_TRUE(spin_until(
        [&] { return shop.program.output().find("[realtime] Cursor of 204800 bytes not kept") != std::string::npos; },
        20s))
        << shop.program.output();
    shop.stream->close();

    auto next = shop.realtime.next_connection(20s);
    ASSERT_TRUE(next) << shop.program.output();
    auto resume = next->request().params.find("last_ack_" + kChannel);
    ASSERT_NE(resume, next->request().params.end());
    ASSERT_TRUE(!resume->second.empty() && resume->second.size() < 20 &&
                resume->second.find_first_not_of("0123456789") == std::string::npos)
        << resume->second.substr(0, 80);
    EXPECT_GE(std::stoull(resume->second), std::stoull(start));
}

// Holds requests of the fake service until it opens.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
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

// Job status reports that the service never answers, more of them than Qt serves at once to one
// host, do not hold up the stream's reconnection.
TEST(ProgramStream, ReconnectsOnTimeWhileStatusReportsStall) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    auto gate = std::make_shared<Gate>();
    struct OpenAtTheEnd {
        std::shared_ptr<Gate> gate;
        ~OpenAtTheEnd() { gate->open(); }
    } open_at_the_end{gate};
    const std::string reports = FakePrinterApi::events_path(SignedInProgram::kOrganization);
    shop.service.on("POST", reports, [gate](const FakeRequest&) {
        gate->wait();
        return json_reply(200, "{}");
    });

    for (int i = 0; i < 8; ++i) {
        json data = receipt_test_payload();
        data["organizationId"] = SignedInProgram::kOrganization;
        data["orderId"] = "o-" + std::to_string(i);
        data["targetPrinters"] = shop.kitchen_targets();
        shop.publish("e-" + std::to_string(i), "print.receipt", data);
    }
    ASSERT_TRUE(shop.service.wait_requests("POST", reports, 5, 30s)) << shop.program.output();

    shop.stream->close();
    // The stream delivered events: the first back-off step, 1 s.
    auto next = shop.realtime.next_connection(6s);
    EXPECT_TRUE(next) << "the reconnection queued behind the stalled reports: " << shop.program.output();
}

}  // namespace
}  // namespace tembra::testing
