/*
 * Exercises the HTTP layer against a fake service and a raw loopback server. The fake service
 * records each request and can delay, cut, endlessly stream or redirect its replies. Those
 * recordings prove what a client sent: the user agent, header lines, body, tokens and cookies. The
 * tests also pin the client's failures: the total timeout, the 1 MiB body limit, header values
 * carrying line breaks, bodies cut short, and redirects that would carry a bearer token to another
 * origin. Redirect and cookie rules are checked through `send` and through `start`.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "net/http_status.h"
#include "fake_service/fake_service.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeTembraService;

// A code the table knows gets its phrase; one it does not, such as 799, still gets text rather
// than a failure.
TEST(ReasonPhrase, KnownAndUnknownCodes) {
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(status_with_reason(799), "799 <unknown status code>");
}

// A non-2xx status such as 418 comes back as a successful response carrying that status and body,
// not as an error.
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
    // header() yields an optional, so comparing with an engaged optional checks both presence and
    // the exact value.
    EXPECT_EQ(seen[0].header("User-Agent"), std::optional<std::string>("TembraPrinterClient/0.1.10"));
    EXPECT_EQ(seen[0].body, "{}");
}

// The reply waits 2s while the whole exchange may take only 200ms, so the client must give up with
// the timeout message instead of waiting for the answer.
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

// Every answer `send` reads is bounded: a body up to 1 MiB is read whole, a longer one (announced
// or not, finite or endless) ends the request as soon as it passes the limit, so the client
// never holds more than that.
struct BodyLimitRow {
    const char* name;
    FakeReply reply;
    std::optional<std::size_t> read;  // the body size read, or none for the limit's error
};

// A 200 reply whose body is n copies of 'a'.
FakeReply sized_reply(std::size_t n) { return testing::json_reply(200, std::string(n, 'a')); }

// An empty body marked endless, so the service keeps writing. The shared counter lets the row and
// any copy of the reply the service holds see one count of the bytes written.
FakeReply endless_reply() {
    FakeReply r = testing::json_reply(200, "");
    r.endless = true;
    r.bytes_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    return r;
}

// Fills the body with n copies of 'b'; the row uses 300, far below the limit.
FakeReply chunked_reply(std::size_t n) {
    FakeReply r = testing::json_reply(200, std::string(n, 'b'));
    r.trickle = 0ms;  // chunked, one byte per piece: no length announced
    return r;
}

class AnAnswerPastOneMebibyte : public ::testing::TestWithParam<BodyLimitRow> {};

TEST_P(AnAnswerPastOneMebibyte, IsCutOff) {
    const BodyLimitRow& c = GetParam();
    FakeTembraService service;
    // 1048576 bytes is the 1 MiB limit the rows are built around.
    const std::string too_large = "response body exceeds the limit of 1048576 bytes";
    // A generous limit on the whole exchange: without the body limit an endless answer would
    // end only with it.
    auto client = HttpClientBuilder().total_timeout(20s).build();
    ASSERT_TRUE(client.ok());
    service.reply("GET", "/big", c.reply);
    auto resp = testing::run(client->send({"GET", service.base_url() + "/big", {}, {}}));
    // A row with a size must succeed with exactly that many bytes; one without must fail with the
    // limit's own message.
    if (c.read) {
        ASSERT_TRUE(resp.ok()) << resp.error();
        EXPECT_EQ(resp->body.size(), *c.read);
    } else {
        ASSERT_FALSE(resp.ok()) << resp->status << ", " << resp->body.size() << " bytes";
        EXPECT_EQ(resp.error(), too_large);
    }
    // Only a reply that carries a counter, as the endless one does, is checked; 64 times the limit
    // leaves room for buffered bytes while still bounding what was written.
    if (c.reply.bytes_sent) {
        // The service wrote only what the client read before it left, and what the
        // loopback socket's buffers held.
        EXPECT_LT(c.reply.bytes_sent->load(), 64u * kMaxResponseBody);
    }
}

// Rows at the edge: exactly 1048576 bytes is read whole, 1048577 fails, a 500 with 2 MiB fails too
// (the limit ignores the status), the endless body fails, and a 300-byte chunked body is read
// whole.
INSTANTIATE_TEST_SUITE_P(
    Rows, AnAnswerPastOneMebibyte,
    ::testing::Values(BodyLimitRow{"ExactlyOneMebibyte", sized_reply(kMaxResponseBody), kMaxResponseBody},
                      BodyLimitRow{"OneByteMore", sized_reply(kMaxResponseBody + 1), std::nullopt},
                      BodyLimitRow{"AnErrorStatusWithAHugeBody",
                                   testing::json_reply(500, std::string(2 * kMaxResponseBody, 'e')), std::nullopt},
                      BodyLimitRow{"AnEndlessBody", endless_reply(), std::nullopt},
                      BodyLimitRow{"ASmallChunkedBody", chunked_reply(300), 300}),
    testing::RowName{});

// The token is appended to "Bearer " in an Authorization header.
struct InjectedTokenRow {
    const char* name;
    const char* token;
};

class AHeaderValue : public ::testing::TestWithParam<InjectedTokenRow> {};

// Both the stand-alone check and `send` must reject the value with the same message, and `send`
// must do so before any request reaches the service.
TEST_P(AHeaderValue, CannotAddHeadersOfItsOwn) {
    const InjectedTokenRow& c = GetParam();
    FakeTembraService service;
    service.reply("GET", "/x", testing::json_reply(200, "{}"));
    HttpRequest req{"GET", service.base_url() + "/x", {{"Authorization", std::string("Bearer ") + c.token}}, {}};
    EXPECT_EQ(invalid_request_headers(req), std::optional<std::string>("builder error: failed to parse header value"));
    auto resp = testing::run(default_client().send(req));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error(), "builder error: failed to parse header value");
    EXPECT_TRUE(service.requests().empty()) << "nothing was sent";
}

// A CR and LF pair, a lone LF and a lone CR each count as a line break in the value.
INSTANTIATE_TEST_SUITE_P(Rows, AHeaderValue,
                         ::testing::Values(InjectedTokenRow{"CarriageReturnLineFeed", "tok\r\nX-Injected: 1"},
                                           InjectedTokenRow{"LineFeed", "tok\nX-Injected: 1"},
                                           InjectedTokenRow{"CarriageReturn", "tok\rX"}),
                         testing::RowName{});

// Bytes above 0x7F in a value are not treated as invalid by invalid_request_headers.
TEST(HttpClient, AHeaderValueOutsideAsciiIsAccepted) {
    EXPECT_FALSE(invalid_request_headers({"GET", "http://x", {{"Authorization", "Bearer t\xC3\xA9"}}, {}}));
}

// Port 1 on the loopback address is expected to have no listener, so the transport fails with some
// non-empty error; a user agent containing a newline makes build() fail.
TEST(HttpClient, TransportFailureAndBadHeaderValue) {
    auto resp = testing::run(default_client().send({"GET", "http://127.0.0.1:1/", {}, {}}));
    ASSERT_FALSE(resp.ok());
    EXPECT_FALSE(resp.error().empty());
    EXPECT_FALSE(HttpClientBuilder().user_agent("bad\nvalue").build().ok());
}

// A loopback server that keeps the raw bytes of each request head (and of the body its
// Content-Length announces) exactly as they arrived, and answers 200 with an empty body.
class RawHeadServer {
public:
    // Listens on the loopback address with port 0, so the kernel picks a free port; getsockname
    // then reads back which one.
    RawHeadServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread starts last, so fd_ and port_ are set before serve uses them.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHeadServer() {
        // Order matters: stop_ is set first, then shutdown wakes a blocked accept so it fails and
        // serve returns; without it join could wait forever.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy under the lock, since serve appends from its own thread.
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    // Serves one connection at a time. It reads until the blank line that ends the head, or until
    // the peer closes or fails. data keeps everything those reads returned, so any body bytes that
    // came with the head are stored too. Nothing is read after the blank line.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            // accept fails once the destructor has shut the socket down, which ends the loop.
            if (c < 0) return;
            std::string data;
            char buf[4096];
            std::size_t end;
            while ((end = data.find("\r\n\r\n")) == std::string::npos) {
                auto n = ::recv(c, buf, sizeof buf, 0);
                // On close or error the partial head gathered so far is still recorded.
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(data);
            }
            // Content-Length 0 and Connection: close let the client end the exchange cleanly;
            // MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE.
            const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // mutable so that the const heads() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
};

// Compares case-insensitively and only where the prefix follows a CRLF, so it matches the start of
// a line. For example, "content-length" matches a line "Content-Length: 2" but not text in the
// middle of a line.
bool has_head_line(const std::string& head, const std::string& prefix) {
    std::string lower_head = head, lower_prefix = prefix;
    for (auto* s : {&lower_head, &lower_prefix})
        for (auto& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower_head.find("\r\n" + lower_prefix) != std::string::npos;
}

struct RequestHeadRow {
    const char* name;
    HttpRequest request;  // its url is a path on the server
    bool account_client;
    std::vector<std::string> present;  // head lines, by their start
    // Line starts that must not appear anywhere in the head.
    std::vector<std::string> absent;
};

class RequestHeads : public ::testing::TestWithParam<RequestHeadRow> {};

TEST_P(RequestHeads, CarryOnlyWhatTheRequestNames) {
    const RequestHeadRow& c = GetParam();
    RawHeadServer server;
    HttpRequest request = c.request;
    // Rows hold only a path; the server's address and port are added here.
    request.url = server.url(request.url);
    auto account = build_account_client();
    ASSERT_TRUE(account.ok());
    auto resp = testing::run((c.account_client ? *account : default_client()).send(request));
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error();
    auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u) << c.name;
    // A leading CRLF lets the request line, which starts the head, match like any header line.
    const std::string head = "\r\n" + heads[0];
    for (const auto& line : c.present)
        EXPECT_TRUE(has_head_line(head, line)) << c.name << " lacks " << line << "\n" << heads[0];
    for (const auto& line : c.absent)
        EXPECT_FALSE(has_head_line(head, line)) << c.name << " has " << line << "\n" << heads[0];
    // Everything after the first blank line is body, so for a GET or a request without a body it
    // must be empty.
    if (request.method == "GET" || !request.body) {
        EXPECT_EQ(heads[0].substr(heads[0].find("\r\n\r\n") + 4), "") << c.name << ": no body";
    }
}

// The account client adds its User-Agent and the default client sends none. A DELETE without a
// body sends neither Content-Length nor Transfer-Encoding. A POST of "{}" announces
// Content-Length: 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, RequestHeads,
    ::testing::Values(RequestHeadRow{"get",
                                     {"GET", "/get-session", {{"Authorization", "Bearer t"}}, {}},
                                     true,
                                     {"GET /get-session HTTP/1.1", "Authorization: Bearer t",
                                      "User-Agent: TembraPrinterClient/0.1.10"},
                                     {"Content-Length", "Content-Type", "Transfer-Encoding"}},
                      RequestHeadRow{"get_default_client",
                                     {"GET", "/x", {}, {}},
                                     false,
                                     {"GET /x HTTP/1.1"},
                                     {"Content-Length", "Transfer-Encoding", "User-Agent: TembraPrinterClient"}},
                      RequestHeadRow{"delete_without_body",
                                     {"DELETE", "/y", {}, {}},
                                     false,
                                     {"DELETE /y HTTP/1.1"},
                                     {"Content-Length", "Transfer-Encoding"}},
                      RequestHeadRow{"post_with_body",
                                     {"POST", "/z", {{"Content-Type", "application/json"}}, std::string("{}")},
                                     true,
                                     {"POST /z HTTP/1.1", "Content-Length: 2", "Content-Type: application/json"},
                                     {}}),
    testing::RowName{});

// 18 bytes of opening, 170 spaces and 2 closing bytes make a 190-byte body, so the last cut row
// sends 189 bytes.
const std::string kOrganizationsBody = R"({"organizations":[)" + std::string(170, ' ') + R"(]})";

struct CutBodyRow {
    const char* name;
    std::size_t cut;  // bytes of the body sent before the connection ends
};

class ABodyCutShortAfterTheHead : public ::testing::TestWithParam<CutBodyRow> {};

// A body that ends before it is complete must be an error for every client, never a short success.
TEST_P(ABodyCutShortAfterTheHead, IsAFailedRequest) {
    const CutBodyRow& c = GetParam();
    FakeTembraService service;
    FakeReply reply = testing::json_reply(200, kOrganizationsBody);
    reply.cut_after = c.cut;
    service.reply("GET", "/list", reply);
    // Both the account client and the default client get the same cut reply.
    for (const HttpClient& client : {*build_account_client(), default_client()}) {
        auto resp = testing::run(client.send({"GET", service.base_url() + "/list", {}, {}}));
        ASSERT_FALSE(resp.ok()) << "cut after " << c.cut << ": status " << resp->status << ", " << resp->body.size()
                                << " bytes";
        EXPECT_FALSE(resp.error().empty());
    }
}

// Cuts at 0, 33 and 189 bytes: before the body, inside it, and one byte short.
INSTANTIATE_TEST_SUITE_P(Rows, ABodyCutShortAfterTheHead,
                         ::testing::Values(CutBodyRow{"BeforeTheBody", 0}, CutBodyRow{"InsideTheBody", 33},
                                           CutBodyRow{"BeforeTheLastByte", kOrganizationsBody.size() - 1}),
                         testing::RowName{});

// The same body sent whole is read byte for byte, so the failures above come from the cut alone.
TEST(HttpClient, TheWholeBodyIsRead) {
    FakeTembraService service;
    service.reply("GET", "/list", testing::json_reply(200, kOrganizationsBody));
    auto whole = testing::run(default_client().send({"GET", service.base_url() + "/list", {}, {}}));
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->body, kOrganizationsBody);
}

// A redirect from the service at `origin` to `target` of a request carrying a token.
struct RedirectCase {
    const char* name;
    enum Target { SameOrigin, OtherPort, OtherHost } target;
    bool token_reaches_target;
};

class TokenRedirects : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(TokenRedirects, KeepTheTokenWithinItsOrigin) {
    const auto& c = GetParam();
    FakeTembraService origin;
    FakeTembraService other;
    std::string target;
    // The target defaults to the origin service; only OtherPort points at the second service.
    FakeTembraService* target_service = &origin;
    switch (c.target) {
        case RedirectCase::SameOrigin: target = origin.base_url() + "/target"; break;
        case RedirectCase::OtherPort:
            target = other.base_url() + "/target";
            target_service = &other;
            break;
        // The same service's port under the host name localhost, which the row expects to count as
        // another origin.
        case RedirectCase::OtherHost: target = "http://localhost:" + std::to_string(origin.port()) + "/target"; break;
    }
    FakeReply moved = testing::json_reply(302, "");
    moved.headers = {{"Location", target}};
    origin.reply("GET", "/start", moved);
    target_service->reply("GET", "/target", testing::json_reply(200, R"({"ok":true})"));
    // The bearer token that must not leave the origin.
    const HttpRequest request{"GET", origin.base_url() + "/start", {{"Authorization", "Bearer secret-token"}}, {}};

    // Through `send` of the account client and of a default client (sync, status reports), and
    // through `start` as the stream reads it.
    auto sent = testing::run(build_account_client()->send(request));
    auto sent_default = testing::run(default_client().send(request));
    // start returns at once; the loop below spins until the reply object reports it is finished.
    ReplyPtr started = default_client().start(request);
    ASSERT_TRUE(testing::spin_until([&] { return started->isFinished(); }));

    auto reached = target_service->requests_to("GET", "/target");
    if (c.token_reaches_target) {
        ASSERT_TRUE(sent.ok()) << sent.error();
        EXPECT_EQ(sent->status, 200);
        ASSERT_TRUE(sent_default.ok()) << sent_default.error();
        EXPECT_EQ(sent_default->status, 200);
        EXPECT_EQ(started->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        // Three requests, one per path: the account client's send, the default client's send, and
        // start, each carrying the token.
        ASSERT_EQ(reached.size(), 3u);
        for (const auto& r : reached)
            EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer secret-token"));
    } else {
        ASSERT_FALSE(sent.ok());
        EXPECT_NE(sent.error().find("redirect to another origin refused"), std::string::npos) << sent.error();
        ASSERT_FALSE(sent_default.ok());
        EXPECT_NE(sent_default.error().find("redirect to another origin refused"), std::string::npos);
        EXPECT_NE(started->error(), QNetworkReply::NoError);
        EXPECT_NE(reply_error_text(*started).find("redirect to another origin refused"), std::string::npos);
        // A refused redirect may still leave recorded requests at the target, but none of them may
        // carry the token.
        for (const auto& r : reached) EXPECT_FALSE(r.has_header("Authorization")) << "the token left its origin";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenRedirects,
                         ::testing::Values(RedirectCase{"same_origin", RedirectCase::SameOrigin, true},
                                           RedirectCase{"other_port", RedirectCase::OtherPort, false},
                                           RedirectCase{"other_host", RedirectCase::OtherHost, false}),
                         testing::RowName{});

// Without credentials nothing needs guarding, so a redirect to another origin is followed to its
// body.
TEST(HttpClient, ARequestWithoutCredentialsStillFollowsRedirectsToAnotherOrigin) {
    FakeTembraService origin;
    FakeTembraService other;
    FakeReply moved = testing::json_reply(302, "");
    moved.headers = {{"Location", other.base_url() + "/file"}};
    origin.reply("GET", "/download", moved);
    other.reply("GET", "/file", testing::json_reply(200, "bytes"));
    auto resp = testing::run(default_client().send({"GET", origin.base_url() + "/download", {}, {}}));
    ASSERT_TRUE(resp.ok()) << resp.error();
    EXPECT_EQ(resp->body, "bytes");
}

}  // namespace
}  // namespace tembra

namespace tembra {
namespace {

// The service's APIs are bearer APIs: a cookie that an answer sets is never sent back, neither
// by the clients' shared manager nor by a manager of a caller's own (the event stream's).
TEST(HttpClient, NoClientKeepsOrSendsCookies) {
    testing::FakeTembraService service;
    testing::FakeReply with_cookie = testing::json_reply(200, "{}");
    // Two Set-Cookie headers, so neither a session cookie nor a persistent one may be stored.
    with_cookie.headers = {{"Set-Cookie", "session=abc; Path=/; HttpOnly"},
                           {"Set-Cookie", "other=1; Path=/; Max-Age=3600"}};
    service.reply("POST", "/sign-in", with_cookie);
    service.reply("POST", "/sign-out", testing::json_reply(200, "{}"));
    service.reply("GET", "/next", testing::json_reply(200, "{}"));
    auto client = build_account_client();
    ASSERT_TRUE(client.ok());

    auto signed_in = testing::run(client->send({"POST", service.base_url() + "/sign-in", {}, std::string("{}")}));
    ASSERT_TRUE(signed_in.ok()) << signed_in.error();
    // Confirms the answer really set a cookie, so the absence of any Cookie header below means
    // something.
    EXPECT_TRUE(signed_in->header("Set-Cookie")) << "the answer did set a cookie";
    // A POST with a cookie and no Origin is what an auth server refuses.
    auto signed_out = testing::run(client->send({"POST", service.base_url() + "/sign-out", {}, std::string("{}")}));
    ASSERT_TRUE(signed_out.ok()) << signed_out.error();
    EXPECT_EQ(signed_out->status, 200) << signed_out->body;
    // The service client uses the shared manager too, so it must not pick up the cookie either.
    ASSERT_TRUE(testing::run(service_client().send({"GET", service.base_url() + "/next", {}, {}})).ok());

    // A manager of the caller's own; two sign-ins through it mean the second would carry any
    // cookie the first had stored.
    NetworkManagerPtr own = new_network_manager();
    for (int i = 0; i < 2; ++i) {
        ReplyPtr reply =
            default_client().start({"POST", service.base_url() + "/sign-in", {}, std::string("{}")}, own.get());
        ASSERT_TRUE(testing::spin_until([&] { return reply->isFinished(); }));
    }
    for (const auto& request : service.requests()) {
        EXPECT_FALSE(request.has_header("Cookie")) << request.method << " " << request.path << " carried a cookie";
    }
    // Five requests: sign-in, sign-out and next through the shared manager, plus the two sign-ins
    // through the own manager, so the loop above checked them all.
    EXPECT_EQ(service.requests().size(), 5u);
}

}  // namespace
}  // namespace tembra
