// Print events through the real program against a service that sends again, on every new
// connection, each event after the resume value it is given (after a cursor it knows, or after a
// time), and that may deliver one event more than once. Whatever ends the stream after three
// tickets printed, each ticket prints once; an event delivered twice prints once; a new event for
// an order that printed before prints again.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/files.h"
#include "program/print_program.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

const std::string kChannel = "organization:org-1:printer";

// The next connection the program opens to the organization's stream.
std::shared_ptr<FakeStream> next_organization_stream(FakeRealtime& realtime) {
    for (int i = 0; i < 5; ++i) {
        auto next = realtime.next_connection(30s);
        if (!next) return nullptr;
        auto channel = next->request().params.find("channel");
        if (channel != next->request().params.end() && channel->second == kChannel) return next;
    }
    return nullptr;
}

Result<void> sign_in_again(SignedInProgram& shop) {
    auto ok = [](const Result<json>& answer) { return answer.ok() && (*answer)["ok"] == true; };
    if (!ok(shop.program.invoke("sign_out"))) return make_error("sign_out failed");
    if (!ok(shop.program.invoke("request_device_code"))) return make_error("request_device_code failed");
    if (!ok(shop.program.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}})))
        return make_error("sign-in failed");
    if (!ok(shop.program.invoke("set_selected_organization", {{"organizationId", SignedInProgram::kOrganization}}))) {
        return make_error("set_selected_organization failed");
    }
    return success();
}

// What ends the connection after the three tickets.
struct ReplayCase {
    const char* name;
    std::size_t third_id_bytes;  // the length of the third ticket's event id
    // The program resumes by time, before the tickets it took: the service sends them again.
    bool by_time;
    std::function<Result<void>(SignedInProgram&)> disturb;
};

class ProgramReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ProgramReplay, EveryTicketPrintsOnce) {
    const auto& c = GetParam();
    SignedInProgram shop;
    shop.account.sign_out(json_reply(200, "{}"));
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    // A service that refuses a request line longer than this (the program keeps cursors of up
    // to 1,024 bytes).
    shop.realtime.refuse_targets_longer_than(600, json_reply(414, R"({"message":"URI Too Long"})"));

    auto ticket = [&](const std::string& order) {
        json data = ticket_test_payload();
        data["organizationId"] = SignedInProgram::kOrganization;
        data["orderId"] = order;
        data["targetPrinters"] = shop.kitchen_targets();
        return data.dump();
    };
    const std::string third = "e-3" + std::string(c.third_id_bytes > 3 ? c.third_id_bytes - 3 : 0, '3');
    shop.realtime.publish("e-1", "print.ticket", kChannel, ticket("o-1"));
    shop.realtime.publish("e-2", "print.ticket", kChannel, ticket("o-2"));
    shop.realtime.publish(third, "print.ticket", kChannel, ticket("o-3"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shop.kitchen.next_job(60s)) << "ticket " << i + 1 << shop.program.output();

    auto disturbed = c.disturb(shop);
    ASSERT_TRUE(disturbed.ok()) << disturbed.error();
    ASSERT_TRUE(next_organization_stream(shop.realtime)) << shop.program.output();

    // The service delivers e-2 once more, and a new event reprints the first order.
    shop.realtime.publish("e-2", "print.ticket", kChannel, ticket("o-2"));
    shop.realtime.publish("e-4", "print.ticket", kChannel, ticket("o-1"));
    ASSERT_TRUE(shop.kitchen.next_job(60s)) << "the reprint" << shop.program.output();
    ASSERT_TRUE(shop.printers.wait_reports(SignedInProgram::kOrganization, 12, 60s)) << shop.program.output();
    EXPECT_FALSE(shop.kitchen.next_job(5s)) << "a ticket printed twice";

    if (c.by_time) {
        // Each one that came again is dropped with a line that names it.
        EXPECT_EQ(shop.realtime.resent(), 3u);
        auto log = read_file(shop.program.data_dir() / "logs" / "Tembra Printer Client.log");
        ASSERT_TRUE(log.ok() && log->has_value());
        for (const std::string& id : {std::string("e-1"), std::string("e-2")}) {
            EXPECT_NE((*log)->find("[INFO] [print-jobs] Print event \"" + id + "\" was delivered before; dropped"),
                      std::string::npos)
                << id;
        }
    } else {
        EXPECT_EQ(shop.realtime.resent(), 0u) << "the program resumed before an event it had taken";
    }
    std::map<std::string, std::map<std::string, int>> statuses;  // order to status to count
    for (const auto& body : shop.printers.reports(SignedInProgram::kOrganization)) {
        auto report = json::parse(body).at("data");
        ++statuses[report.at("orderId")][report.at("status")];
    }
    const std::map<std::string, int> once = {{"received", 1}, {"printing", 1}, {"completed", 1}};
    const std::map<std::string, int> twice = {{"received", 2}, {"printing", 2}, {"completed", 2}};
    EXPECT_EQ(statuses,
              (std::map<std::string, std::map<std::string, int>>{{"o-1", twice}, {"o-2", once}, {"o-3", once}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramReplay,
    ::testing::Values(ReplayCase{"bad_request", 3, true,
                                 [](SignedInProgram& shop) {
                                     shop.realtime.refuse_next(json_reply(400, R"({"message":"Bad Request"})"));
                                     shop.stream->close();
                                     return success();
                                 }},
                      // The third id is kept as the cursor, and makes the next request line too long.
                      ReplayCase{"uri_too_long", 1000, true,
                                 [](SignedInProgram& shop) {
                                     shop.stream->close();
                                     return success();
                                 }},
                      ReplayCase{"id_too_long_to_keep", 2048, true,
                                 [](SignedInProgram& shop) {
                                     shop.stream->close();
                                     return success();
                                 }},
                      // The connection is gone without a word, as after silence; and a reconnection at once.
                      ReplayCase{"connection_dropped", 3, false,
                                 [](SignedInProgram& shop) {
                                     shop.stream->abort();
                                     return success();
                                 }},
                      ReplayCase{"reconnect_asked", 3, false,
                                 [](SignedInProgram& shop) -> Result<void> {
                                     auto answer = shop.program.invoke("reconnect_realtime");
                                     if (!answer.ok() || (*answer)["ok"] != true)
                                         return make_error("reconnect_realtime failed");
                                     return success();
                                 }},
                      ReplayCase{"signed_in_again", 3, false, sign_in_again}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tembra::testing
