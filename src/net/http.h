#pragma once
// HTTP clients. A client is a small value (its settings); requests run on the calling
// coroutine's thread through that thread's network access manager, so they must be awaited on a
// thread with an event loop (the runtime thread, or a test's main thread).

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "runtime/runtime.h"

namespace tembra {

inline constexpr const char* kUserAgent = "TembraPrinterClient/0.1.10";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
};

// The error of a request whose header names or values cannot be sent as they are (a line
// break or NUL in a value would let the value add headers of its own); none when all is well.
std::optional<std::string> invalid_request_headers(const HttpRequest& request);

// Adds the header "Authorization: Bearer <token>".
void set_bearer_token(HttpRequest& request, const std::string& token);
// A POST of the JSON text `body` to `url`, with the bearer token.
HttpRequest authorized_json_post(std::string url, const std::string& token, std::string body);

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

struct NetworkManagerDeleter {
    void operator()(QNetworkAccessManager* manager) const;
};
using NetworkManagerPtr = std::unique_ptr<QNetworkAccessManager, NetworkManagerDeleter>;

// Gives a network access manager the program's settings: redirects never from https to http,
// and a cookie jar that keeps no cookie (no request carries `Cookie:`, and a `Set-Cookie` answer
// changes nothing). Every manager of the program gets them.
void prepare_network_manager(QNetworkAccessManager& manager);

// A network access manager of the caller's own, in the calling thread, with the settings of the
// shared one (`prepare_network_manager`). Qt opens at most six connections to one host per manager and queues every
// further request: a request that nothing may hold up (the event stream) goes through its own.
// Its replies are freed before it: it goes through the event loop too, after them.
NetworkManagerPtr new_network_manager();

// Whether the reply's redirect was refused (see `HttpClient`); the reply then ends as a failure.
bool redirect_refused(const QNetworkReply& reply);
// The error text of a finished reply: the client's text, or why a redirect was refused.
std::string reply_error_text(const QNetworkReply& reply);

// Every request goes out with exactly the headers it names (and the client's user agent); a
// request without a body carries no body and no Content-Length. Redirects are followed, but
// never from https to http, and a request that carries an Authorization header follows them
// only within its own origin (scheme, host and port): a redirect to another origin is refused,
// so the credentials never reach a host they were not meant for.
class HttpClient {
public:
    // Sends the request and reads the whole answer. Any status is an answer; a transport failure
    // (also one after the head, such as a body cut short), an invalid URL, a refused redirect or
    // the total limit running out is an error with the client's text. A body longer than
    // `kMaxResponseBody` is not read on: the request is dropped as soon as the body passes the
    // limit and fails with "response body exceeds the limit of 1048576 bytes".
    // When `cancel` fires first the request is dropped and the error reads "cancelled".
    QCoro::Task<Result<HttpResponse>> send(HttpRequest request, Cancel* cancel = nullptr) const;

    // Starts a request whose answer the caller reads itself (streams). No total limit applies.
    // The caller checks `invalid_request_headers` first: such headers are not sent. It goes
    // through `manager` when given (one of `new_network_manager`, living in the calling thread),
    // else through the thread's shared manager.
    ReplyPtr start(const HttpRequest& request, QNetworkAccessManager* manager = nullptr) const;

    const std::optional<std::string>& user_agent() const { return user_agent_; }
    const std::optional<std::chrono::milliseconds>& total_timeout() const { return total_timeout_; }

private:
    friend class HttpClientBuilder;
    friend HttpClient service_client(std::chrono::milliseconds limit);
    std::optional<std::string> user_agent_;
    std::optional<std::chrono::milliseconds> total_timeout_;
};

class HttpClientBuilder {
public:
    // Sets the User-Agent header; a value that is not a valid header value makes `build` fail.
    HttpClientBuilder& user_agent(std::string value);
    // Limits each whole exchange, from sending the request to the last byte of the answer.
    HttpClientBuilder& total_timeout(std::chrono::milliseconds limit);
    Result<HttpClient> build() const;

private:
    HttpClient client_;
    std::optional<std::string> error_;
};

// Gives the builder the program's user agent "TembraPrinterClient/0.1.10".
HttpClientBuilder apply_user_agent(HttpClientBuilder builder);

// The account client: the program's user agent and a 30-second limit on the whole exchange.
Result<HttpClient> build_account_client();
// A client with the library's defaults: no user agent of the program's own, no limit.
HttpClient default_client();

inline constexpr std::chrono::milliseconds kAccountRequestTimeout{30'000};
// The limit on one whole exchange with the printer API (printer sync, job status reports).
inline constexpr std::chrono::milliseconds kServiceRequestTimeout{30'000};
// The longest answer body `HttpClient::send` reads.
inline constexpr std::size_t kMaxResponseBody = 1024 * 1024;

// The client of the printer API (printer sync, job status reports): no user agent of the
// program's own, and a limit on the whole exchange, by default the 30 seconds that the account
// client has.
HttpClient service_client(std::chrono::milliseconds limit = kServiceRequestTimeout);

}  // namespace tembra
