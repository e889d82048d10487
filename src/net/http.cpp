#include "net/http.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

namespace tembra {
namespace {

// A cookie jar that keeps nothing and gives nothing: the service's APIs are bearer APIs. A
// cookie kept from one answer (an auth server's session cookie) and sent back with later
// requests makes an auth server take them for cross-site requests and refuse them.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
    bool insertCookie(const QNetworkCookie&) override { return false; }
    bool updateCookie(const QNetworkCookie&) override { return false; }
};

QNetworkAccessManager* thread_manager() {
    thread_local QNetworkAccessManager* manager = nullptr;
    if (!manager) {
        manager = new QNetworkAccessManager(thread_context());
        prepare_network_manager(*manager);
    }
    return manager;
}

bool valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool valid_header_name(std::string_view n) {
    static const std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7F && separators.find(static_cast<char>(c)) == std::string_view::npos;
    });
}

const char* const kRefusedRedirect = "tembra_refused_redirect";

bool has_authorization(const HttpRequest& request) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [](const auto& header) { return iequals(header.first, "Authorization"); });
}

// Same scheme, host and port (an absent port counts as the scheme's default).
bool same_origin(const QUrl& a, const QUrl& b) {
    auto default_port = [](const QUrl& u) {
        const QString scheme = u.scheme().toLower();
        return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
    };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(default_port(a)) == b.port(default_port(b));
}

// Redirects of a request that carries credentials are followed only within the origin the
// credentials were set for; a redirect elsewhere is refused (Qt would copy the Authorization
// header onto the new request). The refusal is kept on the reply for `reply_error_text`.
void guard_redirects(QNetworkReply* reply, const QUrl& origin) {
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl& target) {
        const QUrl resolved = origin.resolved(target);
        if (same_origin(origin, resolved)) {
            emit reply->redirectAllowed();
            return;
        }
        reply->setProperty(
            kRefusedRedirect,
            QStringLiteral("redirect to another origin refused (%1): the request carries credentials")
                .arg(resolved
                         .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                         .toString()));
        // Not from inside Qt's own redirect handling: the reply is ended once that returns.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    });
}

// Qt reports an error status (404, 500 and the like) as a reply error too; these are the errors
// of the transfer itself: the network, a proxy, or a broken exchange.
bool is_transfer_error(QNetworkReply::NetworkError error) {
    return (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure;
}

}  // namespace

bool redirect_refused(const QNetworkReply& reply) { return reply.property(kRefusedRedirect).isValid(); }

std::string reply_error_text(const QNetworkReply& reply) {
    QVariant refused = reply.property(kRefusedRedirect);
    if (refused.isValid()) return refused.toString().toStdString();
    return reply.errorString().toStdString();
}

std::optional<std::string> invalid_request_headers(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name) || !valid_header_value(value))
            return std::string("builder error: failed to parse header value");
    }
    return std::nullopt;
}

void ReplyDeleter::operator()(QNetworkReply* reply) const {
    if (!reply) return;
    // Abort while Qt's own connections of the reply still stand: they carry the abort to the
    // network thread, which closes the connection.
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();
}

void NetworkManagerDeleter::operator()(QNetworkAccessManager* manager) const {
    // Through the event loop, like the replies: the ones freed before it are gone first.
    if (manager) manager->deleteLater();
}

void prepare_network_manager(QNetworkAccessManager& manager) {
    manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    // The manager owns the jar.
    manager.setCookieJar(new NoCookieJar());
}

NetworkManagerPtr new_network_manager() {
    NetworkManagerPtr manager(new QNetworkAccessManager());
    prepare_network_manager(*manager);
    return manager;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

ReplyPtr HttpClient::start(const HttpRequest& request, QNetworkAccessManager* manager) const {
    QNetworkRequest req(QUrl(QString::fromStdString(request.url), QUrl::StrictMode));
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (user_agent_) req.setRawHeader("User-Agent", QByteArray::fromStdString(*user_agent_));
    for (const auto& [k, v] : request.headers) {
        if (valid_header_name(k) && valid_header_value(v))
            req.setRawHeader(QByteArray::fromStdString(k), QByteArray::fromStdString(v));
    }
    const bool guarded = has_authorization(request);
    if (guarded)
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    const QByteArray verb = QByteArray::fromStdString(request.method);
    QNetworkAccessManager* through = manager ? manager : thread_manager();
    // A request without a body goes out without one: no Content-Length, no empty body.
    QNetworkReply* reply = request.body
                               ? through->sendCustomRequest(req, verb, QByteArray::fromStdString(*request.body))
                               : through->sendCustomRequest(req, verb, static_cast<QIODevice*>(nullptr));
    if (guarded) guard_redirects(reply, req.url());
    return ReplyPtr(reply);
}

namespace {

// The body of one answer as it arrives. Whatever the reply has received is taken out of its
// buffer at each step, so the reply never holds more than one piece; once the body passes
// `limit` the reply is aborted, what it still had is thrown away and `overflow` ends the wait.
struct BodyReader {
    QByteArray body;
    qint64 limit = 0;
    bool overflowed = false;
    std::function<bool()> overflow;

    void drain(QNetworkReply& reply) {
        QByteArray piece = reply.readAll();
        if (overflowed) return;
        if (body.size() + piece.size() <= limit) {
            body.append(piece);
            return;
        }
        stop(reply);
    }

    void received(QNetworkReply& reply, qint64 count) {
        if (!overflowed && count > limit) stop(reply);
    }

    void stop(QNetworkReply& reply) {
        overflowed = true;
        body = QByteArray();
        if (overflow) overflow();
        // No more bytes are taken off the connection for this answer.
        if (reply.isRunning()) reply.abort();
    }
};

std::string body_limit_error(qint64 limit) {
    return "response body exceeds the limit of " + std::to_string(limit) + " bytes";
}

}  // namespace

QCoro::Task<Result<HttpResponse>> HttpClient::send(HttpRequest request, Cancel* cancel) const {
    QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        co_return make_error("builder error: relative URL without a base");
    }
    if (auto bad = invalid_request_headers(request)) co_return make_error(*bad);
    ReplyPtr reply = start(request);
    auto reader = std::make_shared<BodyReader>();
    reader->limit = static_cast<qint64>(kMaxResponseBody);
    enum { Finished, TimedOut, Cancelled, TooLarge };
    {
        Race race;
        reader->overflow = race.trigger(TooLarge);
        QNetworkReply* raw = reply.get();
        // The reader is shared with the connection, which lives as long as the reply does.
        QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, reader] { reader->drain(*raw); });
        // Under load Qt can report bytes of a fast answer as received without ever announcing
        // them as readable: the count it reports is checked against the limit as well.
        QObject::connect(raw, &QNetworkReply::downloadProgress, raw,
                         [raw, reader](qint64 received, qint64) { reader->received(*raw, received); });
        race.add_signal(raw, &QNetworkReply::finished, Finished);
        if (total_timeout_) race.add_timeout(*total_timeout_, TimedOut);
        if (cancel) race.add(*cancel, Cancelled);
        int winner = co_await race.wait();
        if (winner == TimedOut) co_return make_error("operation timed out");
        if (winner == Cancelled) co_return make_error("cancelled");
        if (winner == TooLarge) co_return make_error(body_limit_error(reader->limit));
    }
    // What arrived with the end of the answer.
    reader->drain(*reply);
    if (reader->overflowed) co_return make_error(body_limit_error(reader->limit));
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A transfer that broke after the head (a body cut short, a reset) is no answer.
    if (!status.isValid() || redirect_refused(*reply) || is_transfer_error(reply->error())) {
        co_return make_error(reply_error_text(*reply));
    }
    HttpResponse response;
    response.status = status.toInt();
    for (const auto& [k, v] : reply->rawHeaderPairs()) response.headers.emplace_back(k.toStdString(), v.toStdString());
    response.body = reader->body.toStdString();
    co_return response;
}

HttpClientBuilder& HttpClientBuilder::user_agent(std::string value) {
    if (!valid_header_value(value)) {
        error_ = "builder error: failed to parse header value";
    } else {
        client_.user_agent_ = std::move(value);
    }
    return *this;
}

HttpClientBuilder& HttpClientBuilder::total_timeout(std::chrono::milliseconds limit) {
    client_.total_timeout_ = limit;
    return *this;
}

Result<HttpClient> HttpClientBuilder::build() const {
    if (error_) return make_error(*error_);
    return client_;
}

void set_bearer_token(HttpRequest& request, const std::string& token) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
}

HttpRequest authorized_json_post(std::string url, const std::string& token, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    set_bearer_token(request, token);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    return request;
}

HttpClientBuilder apply_user_agent(HttpClientBuilder builder) {
    builder.user_agent(kUserAgent);
    return builder;
}

Result<HttpClient> build_account_client() {
    auto builder = apply_user_agent(HttpClientBuilder());
    builder.total_timeout(kAccountRequestTimeout);
    return builder.build();
}

HttpClient service_client(std::chrono::milliseconds limit) {
    HttpClient client;
    client.total_timeout_ = limit;
    return client;
}

HttpClient default_client() { return HttpClient(); }

}  // namespace tembra
