#include "common/http.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <cctype>

namespace tembra {
namespace {

QNetworkAccessManager* thread_manager() {
    thread_local QNetworkAccessManager* manager = nullptr;
    if (!manager) {
        manager = new QNetworkAccessManager(thread_context());
        manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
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

}  // namespace

std::optional<std::string> invalid_request_headers(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name) || !valid_header_value(value)) return std::string("builder error: failed to parse header value");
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

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

ReplyPtr HttpClient::start(const HttpRequest& request) const {
    QNetworkRequest req(QUrl(QString::fromStdString(request.url), QUrl::StrictMode));
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (user_agent_) req.setRawHeader("User-Agent", QByteArray::fromStdString(*user_agent_));
    for (const auto& [k, v] : request.headers) {
        if (valid_header_name(k) && valid_header_value(v)) req.setRawHeader(QByteArray::fromStdString(k), QByteArray::fromStdString(v));
    }
    QByteArray body = request.body ? QByteArray::fromStdString(*request.body) : QByteArray();
    QNetworkReply* reply = thread_manager()->sendCustomRequest(req, QByteArray::fromStdString(request.method), body);
    return ReplyPtr(reply);
}

QCoro::Task<Result<HttpResponse>> HttpClient::send(HttpRequest request, Cancel* cancel) const {
    QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        co_return make_error("builder error: relative URL without a base");
    }
    if (auto bad = invalid_request_headers(request)) co_return make_error(*bad);
    ReplyPtr reply = start(request);
    enum { Finished, TimedOut, Cancelled };
    {
        Race race;
        race.add_signal(reply.get(), &QNetworkReply::finished, Finished);
        if (total_timeout_) race.add_timeout(*total_timeout_, TimedOut);
        if (cancel) race.add(*cancel, Cancelled);
        int winner = co_await race.wait();
        if (winner == TimedOut) co_return make_error("operation timed out");
        if (winner == Cancelled) co_return make_error("cancelled");
    }
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        co_return make_error(reply->errorString().toStdString());
    }
    HttpResponse response;
    response.status = status.toInt();
    for (const auto& [k, v] : reply->rawHeaderPairs()) response.headers.emplace_back(k.toStdString(), v.toStdString());
    response.body = reply->readAll().toStdString();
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

HttpClientBuilder apply_user_agent(HttpClientBuilder builder) {
    builder.user_agent(kUserAgent);
    return builder;
}

Result<HttpClient> build_account_client() {
    auto builder = apply_user_agent(HttpClientBuilder());
    builder.total_timeout(kAccountRequestTimeout);
    return builder.build();
}

HttpClient default_client() { return HttpClient(); }

}  // namespace tembra
