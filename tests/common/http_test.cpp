#include <gtest/gtest.h>

#include "common/http.h"
#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeTembraService;

TEST(HttpClient, AccountClientSendsTheUserAgentAndReadsAnyStatus) {
    FakeTembraService service;
    service.reply("POST", "/x", testing::json_reply(418, R"({"message":"teapot"})"));
    auto client = build_account_client();
    ASSERT_TRUE(client.ok());
    HttpRequest req{"POST", service.base_url() + "/x", {{"Content-Type", "application/json"}}, std::string("{}")};
    auto resp = testing::run(client->send(req));
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ(resp->status, 418);
    EXPECT_EQ(resp->body, R"({"message":"teapot"})");
    auto seen = service.requests_to("POST", "/x");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), std::optional<std::string>("TembraPrinterClient/0.1.10"));
    EXPECT_EQ(seen[0].body, "{}");
}

TEST(HttpClient, TotalLimitCoversTheWholeExchange) {
    FakeTembraService service;
    FakeReply slow = testing::json_reply(200, "{}");
    slow.delay = 2s;
    service.reply("GET", "/slow", slow);
    auto client = HttpClientBuilder().total_timeout(200ms).build();
    ASSERT_TRUE(client.ok());
    auto resp = testing::run(client->send({"GET", service.base_url() + "/slow", {}, {}}));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error(), "operation timed out");
}

TEST(HttpClient, AHeaderValueCannotAddHeadersOfItsOwn) {
    FakeTembraService service;
    service.reply("GET", "/x", testing::json_reply(200, "{}"));
    for (const char* token : {"tok\r\nX-Injected: 1", "tok\nX-Injected: 1", "tok\rX"}) {
        HttpRequest req{"GET", service.base_url() + "/x", {{"Authorization", std::string("Bearer ") + token}}, {}};
        EXPECT_EQ(invalid_request_headers(req), std::optional<std::string>("builder error: failed to parse header value"));
        auto resp = testing::run(default_client().send(req));
        ASSERT_FALSE(resp.ok());
        EXPECT_EQ(resp.error(), "builder error: failed to parse header value");
    }
    EXPECT_TRUE(service.requests().empty()) << "nothing was sent";
    EXPECT_FALSE(invalid_request_headers({"GET", "http://x", {{"Authorization", "Bearer t\xC3\xA9"}}, {}}));
}

TEST(HttpClient, TransportFailureAndBadHeaderValue) {
    auto resp = testing::run(default_client().send({"GET", "http://127.0.0.1:1/", {}, {}}));
    ASSERT_FALSE(resp.ok());
    EXPECT_FALSE(resp.error().empty());
    EXPECT_FALSE(HttpClientBuilder().user_agent("bad\nvalue").build().ok());
}

}  // namespace
}  // namespace tembra
