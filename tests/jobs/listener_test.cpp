// The listener follows the session and the selected organization; the connection status is
// stored once per change and told to the UI and the tray; manual reconnects; which user events
// become jobs.

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <cstdlib>
#include <atomic>

#include "fake_service/fake_account.h"
#include "pipeline_fixture.h"
#include "support/row_name.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PipelineFixture;
using testing::ScopedEnv;

std::string channel_of(const testing::FakeRequest& request) {
    auto it = request.params.find("channel");
    return it == request.params.end() ? "<none>" : it->second;
}

// Streams whose client is still connected, once no new connection has come for a while.
std::size_t live_streams(testing::FakeTembraService& service) {
    std::size_t seen = 0;
    std::size_t live = 0;
    for (int round = 0; round < 20; ++round) {
        auto streams = service.streams();
        for (int probe = 0; probe < 2; ++probe) {
            for (auto& s : streams) s->send(": probe\n");
            testing::spin_for(150ms);
        }
        live = std::count_if(streams.begin(), streams.end(), [](const auto& s) { return !s->client_gone(); });
        if (round > 0 && streams.size() == seen && service.streams().size() == seen) break;
        seen = streams.size();
    }
    return live;
}

std::size_t count(const std::vector<std::string>& list, const std::string& value) {
    return std::count(list.begin(), list.end(), value);
}

class ListenerLifecycle : public PipelineFixture {
protected:
    // A new run of the program that reads the stream's settings from the environment as it is
    // now; the listener of the previous run is stopped first.
    void remake_reading_environment() {
        auth->set_signed_out();
        testing::run(print->restart_listener());
        PrintServiceOptions options = testing::quick_options();
        options.realtime = read_realtime_settings([](const char* name) { return std::getenv(name); });
        make(service.base_url(), options);
    }
};

TEST_F(ListenerLifecycle, SignedOutStopsOnlyARunningListener) {
    LogCapture logs;
    // Nobody signed in and nothing running: no stop line, and the status was already disconnected.
    testing::run(print->restart_listener());
    EXPECT_EQ(count(logs.messages(), "[print-jobs] Stopped listener"), 0u);
    EXPECT_EQ(print->connection_status(), ConnectionStatus::Disconnected);
    EXPECT_TRUE(renderer.events("connectionStatusChanged").empty());

    // Signed in: the listener connects with the session's token.
    sign_in("tok-1");
    testing::run(print->restart_listener());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->request().header("Authorization"), "Bearer tok-1");
    ASSERT_TRUE(testing::spin_until([&] { return print->connection_status() == ConnectionStatus::Connected; }));

    // Signing out (through the account service's hook) stops it once.
    auth->set_signed_out();
    testing::run(auth->restart_listener());
    EXPECT_TRUE(testing::wait_client_closed(*stream));
    EXPECT_EQ(count(logs.messages(LogLevel::Info, "::jobs"), "[print-jobs] Stopped listener"), 1u);
    EXPECT_EQ(print->connection_status(), ConnectionStatus::Disconnected);
    auto events = renderer.events("connectionStatusChanged");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload.dump(), R"({"status":"disconnected"})");

    // A second sign-out restart: nothing more to stop, nothing more to tell.
    const auto before = renderer.events("connectionStatusChanged").size();
    testing::run(print->restart_listener());
    EXPECT_EQ(count(logs.messages(), "[print-jobs] Stopped listener"), 1u);
    EXPECT_EQ(renderer.events("connectionStatusChanged").size(), before);
}

// Status changes from two threads at once (an old and a new listener) reach the log and the page
// in the order in which they were stored, so the page ends on the stored status.
TEST_F(ListenerLifecycle, StatusChangesFromTwoThreadsKeepTheirOrder) {
    LogCapture logs;
    auto flip = [this](ConnectionStatus a, ConnectionStatus b) {
        for (int i = 0; i < 500; ++i) print->status()->set(i % 2 ? a : b);
    };
    std::thread first(flip, ConnectionStatus::Connected, ConnectionStatus::Connecting);
    std::thread second(flip, ConnectionStatus::Disconnected, ConnectionStatus::Error);
    first.join();
    second.join();
    std::vector<std::string> logged;
    const std::string prefix = "[print-jobs] Realtime connection status: ";
    for (const auto& m : logs.messages(LogLevel::Info, "::jobs")) {
        if (m.rfind(prefix, 0) == 0) logged.push_back(m.substr(prefix.size()));
    }
    std::vector<std::string> emitted;
    for (const auto& e : renderer.events("connectionStatusChanged")) emitted.push_back(e.payload["status"]);
    ASSERT_EQ(logged.size(), emitted.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        std::string lower = logged[i];
        lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
        ASSERT_EQ(lower, emitted[i]) << "change " << i;
    }
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back(), connection_status_text(print->connection_status()));
}

TEST_F(ListenerLifecycle, StartupLoadsTheStoredSessionAndStartsTheListener) {
    testing::FakeAccountApi account(service);
    account.session_for("tok-stored", testing::user_json("u1", "Ada", "ada@example.test"));
    ASSERT_TRUE(auth->persist_session(StoredSession{"tok-stored", UserInfo{"u1", "Ada", "ada@example.test"}}).ok());
    select("42");
    // A new run of the program over the same folder: nothing loaded yet.
    make(service.base_url());
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    print->status()->add_view([refreshes] { ++*refreshes; });

    Runtime::instance().spawn([p = print]() { return startup_task(p); });
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    EXPECT_EQ(channel_of(stream->request()), "organization:42:printer");
    EXPECT_EQ(stream->request().header("Authorization"), "Bearer tok-stored");
    EXPECT_EQ(account.requests("GET", "/get-session").size(), 1u);
    EXPECT_GE(refreshes->load(), 1);
}

TEST_F(ListenerLifecycle, NoServiceAddressStartsNothing) {
    make(std::nullopt);
    sign_in();
    LogCapture logs;
    testing::run(print->restart_listener());
    testing::run(print->restart_listener());
    EXPECT_EQ(
        count(logs.messages(LogLevel::Error, "::jobs"), "[print-jobs] API_URL is not configured; listener not started"),
        2u);
    testing::spin_for(200ms);
    EXPECT_TRUE(realtime.requests().empty());
    EXPECT_EQ(print->connection_status(), ConnectionStatus::Disconnected);
}

struct ChannelRow {
    const char* name;
    std::optional<std::string> organization;
    std::optional<std::string> env_channel;
    std::string channel;
};

class ListenerChannel : public ListenerLifecycle, public ::testing::WithParamInterface<ChannelRow> {};

TEST_P(ListenerChannel, FollowsTheSelection) {
    const ChannelRow& c = GetParam();
    ScopedEnv env("REALTIME_CHANNEL", c.env_channel);
    remake_reading_environment();
    sign_in();
    if (c.organization) select(*c.organization);
    LogCapture logs;
    testing::run(print->restart_listener());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->request().path, "/api/realtime");
    EXPECT_EQ(channel_of(stream->request()), c.channel);
    EXPECT_TRUE(logs.contains("[print-jobs] Starting listener on channel \"" + c.channel + "\""));
}

INSTANTIATE_TEST_SUITE_P(Rows, ListenerChannel,
                         ::testing::Values(ChannelRow{"NoSelectionNoVariable", std::nullopt, std::nullopt, "print"},
                                           ChannelRow{"NoSelectionEmptyVariable", std::nullopt, std::string(""), ""},
                                           ChannelRow{"NoSelectionVariable", std::nullopt, std::string("lobby"),
                                                      "lobby"},
                                           ChannelRow{"SelectionWinsOverTheVariable", std::string("42"),
                                                      std::string("lobby"), "organization:42:printer"}),
                         testing::RowName{});

TEST_F(ListenerLifecycle, RealtimeUrlIsUsedAsGiven) {
    testing::FakeRealtime custom(service, "/custom/stream");
    ScopedEnv env("REALTIME_API_URL", service.base_url() + "/custom/stream");
    remake_reading_environment();
    sign_in();
    testing::run(print->restart_listener());
    auto stream = custom.next_connection();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->request().path, "/custom/stream");
    EXPECT_TRUE(realtime.requests().empty());
}

TEST_F(ListenerLifecycle, QuickRestartsLeaveOneListener) {
    sign_in();
    testing::run(print->restart_listener());
    testing::run(print->restart_listener());
    ASSERT_TRUE(realtime.next_connection());
    EXPECT_EQ(live_streams(service), 1u);

    // And a restart after a connection replaces it.
    testing::run(print->restart_listener());
    ASSERT_TRUE(testing::spin_until([&] { return service.streams().size() >= 2; }));
    EXPECT_EQ(live_streams(service), 1u);
}

TEST_F(ListenerLifecycle, ManualReconnect) {
    LogCapture logs;
    // Without a listener: only the log line.
    print->request_reconnect();
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"[print-jobs] Manual reconnect requested"});

    sign_in();
    testing::run(print->restart_listener());
    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    ASSERT_TRUE(testing::spin_until([&] { return print->connection_status() == ConnectionStatus::Connected; }));

    // Three requests in a row, through the command: the old connection closes and one live
    // connection remains.
    for (int i = 0; i < 3; ++i) {
        auto answer = command("reconnect_realtime");
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, "null");
    }
    EXPECT_TRUE(testing::wait_client_closed(*first));
    ASSERT_TRUE(realtime.next_connection());
    EXPECT_EQ(live_streams(service), 1u);
    EXPECT_EQ(count(logs.messages(), "[print-jobs] Manual reconnect requested"), 4u);
}

TEST_F(ListenerLifecycle, StatusChangesAreToldOnce) {
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    print->status()->add_view([refreshes] { ++*refreshes; });
    LogCapture logs;
    print->status()->set(ConnectionStatus::Connecting);
    print->status()->set(ConnectionStatus::Connecting);
    print->status()->set(ConnectionStatus::Error);
    EXPECT_EQ(logs.messages(LogLevel::Info, "::jobs"),
              (std::vector<std::string>{"[print-jobs] Realtime connection status: Connecting",
                                        "[print-jobs] Realtime connection status: Error"}));
    auto events = renderer.events("connectionStatusChanged");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload.dump(), R"({"status":"connecting"})");
    EXPECT_EQ(events[1].payload.dump(), R"({"status":"error"})");
    EXPECT_EQ(refreshes->load(), 2);
    auto answer = command("get_connection_status");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, R"({"status":"error"})");

    // A restart refreshes the tray as well.
    testing::run(print->restart_listener());
    EXPECT_EQ(refreshes->load(), 4);  // the restart, and the change to disconnected
}

TEST_F(ListenerLifecycle, OnlyThePrintEventsStartJobs) {
    LogCapture logs;
    PrintRealtimeHandler handler(print->pipeline(), print->status());
    for (const char* name : {"print.status", "PRINT.RECEIPT", "print.receipt ", "receipt", "print.receipt"}) {
        handler.on_user_event(UserEvent{"e", nullptr, name, "print"});
    }
    // Jobs start in order; the last one's line comes after any the others would have logged.
    ASSERT_TRUE(logs.wait_for("[print-jobs] receipt payload has no organizationId"));
    testing::spin_for(100ms);
    EXPECT_EQ(logs.messages(LogLevel::Warn, "::jobs"),
              std::vector<std::string>{"[print-jobs] receipt payload has no organizationId"});
}

}  // namespace
}  // namespace tembra
