#include "realtime/listener.h"

#include <QNetworkReply>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "net/http_status.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url.h"
#include "realtime/sse_decoder.h"

namespace tembra {
namespace {

using std::chrono::milliseconds;

// The sources of the listener's waits.
enum Source { kCancel, kSignal, kHead, kData, kFinished, kTimeout };

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point at) {
    auto since = at.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(since).count());
}

// How one connection attempt ended.
struct Outcome {
    enum Kind {
        Cancelled,        // the task was aborted: return without a report
        Signal,           // the reconnect notification: reset the back-off, reconnect at once
        Immediate,        // silence: reconnect at once, counter unchanged
        ServerReconnect,  // the server's request: at once from a proved connection, else backed off
        Failed,           // report, then back off
    } kind;
    std::string failure;
    int status = 0;  // the refusing answer's status, when a head came
};

// A refusal of the request's own form (400 Bad Request, 414 URI Too Long): sent again with the
// same query, it would be refused again for ever, and the cursors are what changes the query.
// Other refusals (credentials, a missing stream, the pace) say nothing of the cursors. Dropped,
// the cursors give way to a time: the margin before the last message taken.
bool refuses_the_query(int status) { return status == 400 || status == 414; }

class Listener {
public:
    Listener(ListenerConfig config, ListenerTiming timing, HttpClient client)
        : config_(std::move(config)),
          timing_(timing),
          client_(std::move(client)) {}

    QCoro::Task<> run() {
        bool announced = false;  // `connecting` was reported already for this attempt
        while (!cancelled()) {
            if (!std::exchange(announced, false)) report(ConnectionStatus::Connecting);
            Outcome outcome = co_await attempt();
            if (outcome.kind == Outcome::Cancelled || cancelled()) co_return;

            // A connection earns the back-off back only by proving itself: it stayed open for the
            // proof period or delivered a data message. An accepted head alone does not, or a
            // service that ends every stream at once would be asked again at the first step forever.
            bool old = false;
            if (auto since = std::exchange(connected_at_, std::nullopt)) {
                old = timing_.clock->now() - *since >= timing_.proof_period;
                const bool delivered = std::exchange(delivered_, false);
                if (old || delivered) attempt_ = 0;
            }

            if (outcome.kind == Outcome::Signal) {
                attempt_ = 0;
                continue;
            }
            if (outcome.kind == Outcome::Immediate) continue;
            if (outcome.kind == Outcome::ServerReconnect) {
                if (old) continue;
                // Followed at once, a request to reconnect that comes with every new stream
                // would reconnect in a tight loop: it waits its back-off step like a failure.
                log_info(lc_realtime(), "[realtime] Reconnect requested by the server within " +
                                            seconds_number(timing_.proof_period) + "s of connecting");
                report(ConnectionStatus::Connecting);
                announced = true;
            } else {
                log_error(lc_realtime(), "[realtime] SSE connection error: " + outcome.failure);
                report(ConnectionStatus::Disconnected);
                if (refuses_the_query(outcome.status) && !cursors_.empty()) {
                    // The cursors may be what the service refuses: resume by time, from the
                    // margin before the last message taken.
                    cursors_.clear();
                    if (last_message_at_) resume_by_time_from(*last_message_at_);
                    log_warn(lc_realtime(), "[realtime] Cursors dropped after HTTP " + std::to_string(outcome.status) +
                                                "; resuming from " + std::to_string(*start_time_));
                }
            }
            if (attempt_ < std::numeric_limits<std::uint32_t>::max()) ++attempt_;
            milliseconds delay = backoff_delay(attempt_, timing_);
            log_info(lc_realtime(), "[realtime] Scheduling reconnect #" + std::to_string(attempt_) + " in " +
                                        std::to_string(delay.count()) + "ms");
            Race race;
            race.add(*cancel(), kCancel);
            race.add(*reconnect(), kSignal);
            timing_.clock->add_timeout(race, delay, kTimeout);
            int winner = co_await race.wait();
            if (winner == kCancel || cancelled()) co_return;
            if (winner == kSignal) attempt_ = 0;
        }
    }

private:
    // A task that was aborted reports nothing more, even when its abort arrived while it was
    // running rather than waiting.
    void report(ConnectionStatus status) {
        if (!cancelled()) config_.handler->on_status_change(status);
    }

    std::uint64_t now() const { return millis_since_epoch(timing_.clock->wall_now()); }

    // Channels without a cursor resume from the start time. Set from a message that came at
    // `arrival`, it lies the margin earlier: the service reads it by its own clock, which may be
    // behind this one, and messages take a while to come; a message sent again is known by its id.
    // It never lies before the first attempt: what the service held from before the task
    // started is not asked for.
    void resume_by_time_from(std::uint64_t arrival) {
        const auto margin = static_cast<std::uint64_t>(std::max<std::int64_t>(timing_.resume_margin.count(), 0));
        const std::uint64_t earlier = arrival > margin ? arrival - margin : 0;
        start_time_ = std::max(earlier, first_start_time_.value_or(0));
    }

    Cancel* cancel() const { return config_.cancel.get(); }
    Notify* reconnect() const { return config_.reconnect.get(); }
    bool cancelled() const { return config_.cancel->cancelled(); }

    QCoro::Task<Outcome> attempt() {
        if (server_start_time_) {
            start_time_ = std::exchange(server_start_time_, std::nullopt);
        } else if (!start_time_) {
            start_time_ = now();
        }
        if (!first_start_time_) first_start_time_ = start_time_;
        HttpRequest request;
        request.method = "GET";
        request.url = config_.url + "?" + realtime_query(config_.channels, cursors_, *start_time_);
        if (auto token = config_.handler->bearer_token()) set_bearer_token(request, *token);

        // A token that cannot be sent as a header value (a line break would add headers of its
        // own) fails the attempt like any request the client cannot build.
        if (auto bad = invalid_request_headers(request)) co_return Outcome{Outcome::Failed, *bad};

        // The reply is freed (and the connection closed) however the attempt ends. It has a
        // manager of its own, so that no other request to the service can queue in front of it.
        ReplyPtr reply = client_.start(request, manager_.get());
        QNetworkReply* r = reply.get();
        const auto deadline = timing_.clock->now() + timing_.connect_timeout;
        int status = 0;
        while (true) {
            Race race;
            race.add(*cancel(), kCancel);
            race.add(*reconnect(), kSignal);
            if (race.winner() == -1 && (r->isFinished() || answer_status(r))) race.trigger(kHead)();
            if (race.winner() == -1) {
                auto left = std::chrono::duration_cast<milliseconds>(deadline - timing_.clock->now());
                race.add_signal(r, &QNetworkReply::metaDataChanged, kHead);
                race.add_signal(r, &QNetworkReply::finished, kFinished);
                timing_.clock->add_timeout(race, std::max(left, milliseconds(0)), kTimeout);
            }
            int winner = co_await race.wait();
            if (winner == kCancel || cancelled()) co_return Outcome{Outcome::Cancelled, {}};
            if (winner == kSignal) co_return Outcome{Outcome::Signal, {}};
            if (winner == kTimeout) co_return Outcome{Outcome::Failed, "connection timed out"};
            // A redirect the client refused (it would have carried the token elsewhere).
            if (redirect_refused(*r)) co_return Outcome{Outcome::Failed, reply_error_text(*r)};
            if (auto code = answer_status(r)) {
                status = *code;
                break;
            }
            if (r->isFinished()) co_return Outcome{Outcome::Failed, reply_error_text(*r)};
            // A redirect that the client follows: its target's head is the answer.
        }
        if (status < 200 || status > 299) {
            if (!r->isFinished()) {
                // A refusal is short: give its end a moment to arrive, as Qt reports the error of
                // an error status only then, and warns when that comes after an abort.
                Race race;
                race.add(*cancel(), kCancel);
                race.add_signal(r, &QNetworkReply::finished, kFinished);
                race.add_timeout(milliseconds(100), kTimeout);
                if (co_await race.wait() == kCancel || cancelled()) co_return Outcome{Outcome::Cancelled, {}};
            }
            co_return Outcome{Outcome::Failed, "Realtime connection failed: HTTP " + status_with_reason(status),
                              status};
        }

        connected_at_ = timing_.clock->now();
        delivered_ = false;
        if (cancelled()) co_return Outcome{Outcome::Cancelled, {}};
        report(ConnectionStatus::Connected);
        log_info(lc_realtime(), "[realtime] SSE stream connected");
        co_return co_await read_stream(r);
    }

    // The status of the answer once its head is in. The head of a redirect that the client is
    // following is not the answer (its target's head replaces it); one it does not follow is.
    static std::optional<int> answer_status(QNetworkReply* reply) {
        QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return std::nullopt;
        const int code = status.toInt();
        const bool followed = code == 301 || code == 302 || code == 303 || code == 305 || code == 307 || code == 308;
        if (followed && !reply->isFinished() && reply->hasRawHeader("Location")) return std::nullopt;
        return code;
    }

    QCoro::Task<Outcome> read_stream(QNetworkReply* reply) {
        SseDecoder decoder;
        std::vector<std::string> events;
        while (true) {
            Race race;
            race.add(*cancel(), kCancel);
            race.add(*reconnect(), kSignal);
            // Bytes or the end may have come while the task was busy: take them without waiting.
            if (race.winner() == -1 && (reply->bytesAvailable() > 0 || reply->isFinished())) race.trigger(kData)();
            if (race.winner() == -1) {
                race.add_signal(reply, &QNetworkReply::readyRead, kData);
                race.add_signal(reply, &QNetworkReply::finished, kFinished);
                timing_.clock->add_timeout(race, timing_.idle_timeout, kTimeout);  // the silence since the last piece
            }
            int winner = co_await race.wait();
            if (winner == kCancel || cancelled()) co_return Outcome{Outcome::Cancelled, {}};
            if (winner == kSignal) co_return Outcome{Outcome::Signal, {}};
            if (winner == kTimeout) {
                log_warn(lc_realtime(),
                         "[realtime] No data for " + seconds_number(timing_.idle_timeout) + "s, reconnecting");
                co_return Outcome{Outcome::Immediate, {}};
            }
            if (reply->bytesAvailable() > 0) {
                QByteArray piece = reply->readAll();
                events.clear();
                decoder.feed(std::string_view(piece.constData(), static_cast<std::size_t>(piece.size())), events);
                for (const auto& text : events) {
                    if (cancelled()) co_return Outcome{Outcome::Cancelled, {}};
                    auto handled = handle_sse_data(text, config_.channels, cursors_, *config_.handler);
                    if (handled.user_event) {
                        delivered_ = true;
                        // Taken no later than now: a resume by time is counted back from here.
                        last_message_at_ = now();
                        if (handled.resume_by_time) resume_by_time_from(*last_message_at_);
                    }
                    if (handled.server_start) {
                        // The rest of this piece's events are dropped with the connection.
                        server_start_time_ = *handled.server_start;
                        co_return Outcome{Outcome::ServerReconnect, {}};
                    }
                }
                continue;
            }
            if (reply->isFinished()) {
                if (reply->error() == QNetworkReply::NoError)
                    co_return Outcome{Outcome::Failed, "Realtime stream ended"};
                co_return Outcome{Outcome::Failed, reply_error_text(*reply)};
            }
            // A part without data: keep waiting.
        }
    }

    ListenerConfig config_;
    ListenerTiming timing_;
    HttpClient client_;
    NetworkManagerPtr manager_ = new_network_manager();
    CursorMap cursors_;
    std::optional<std::uint64_t> start_time_;
    // The start time of the task's first attempt, before which no resume by time lies.
    std::optional<std::uint64_t> first_start_time_;
    std::optional<std::uint64_t> server_start_time_;
    // When the last data message was taken (wall clock, as the start time).
    std::optional<std::uint64_t> last_message_at_;
    std::uint32_t attempt_ = 0;
    // Of the accepted connection that is open or has just ended: when its head came, and
    // whether it delivered a data message.
    std::optional<std::chrono::steady_clock::time_point> connected_at_;
    bool delivered_ = false;
};

}  // namespace

QCoro::Task<> run_realtime_listener(ListenerConfig config, ListenerTiming timing, HttpClientBuilder base) {
    if (!config.reconnect) config.reconnect = std::make_shared<Notify>();
    if (!config.cancel) config.cancel = std::make_shared<Cancel>();
    if (config.cancel->cancelled()) co_return;

    auto client = apply_user_agent(std::move(base)).build();
    if (!client.ok()) {
        log_error(lc_realtime(), "[realtime] Failed to build HTTP client: " + client.error());
        config.handler->on_status_change(ConnectionStatus::Error);
        co_return;
    }
    Listener listener(std::move(config), timing, std::move(client).value());
    co_await listener.run();
}

namespace {

bool followed(const std::string& channel, const std::vector<std::string>* channels) {
    return !channels || std::find(channels->begin(), channels->end(), channel) != channels->end();
}

// Whether a cursor is short enough to be sent back.
bool fits_query(const std::string& cursor) {
    if (cursor.size() <= kMaxCursorBytes) return true;
    log_warn(lc_realtime(), "[realtime] Cursor of " + std::to_string(cursor.size()) + " bytes not kept (longer than " +
                                std::to_string(kMaxCursorBytes) + " bytes)");
    return false;
}

SseDataOutcome handle_event(std::string_view text, const std::vector<std::string>* channels, CursorMap& cursors,
                            RealtimeHandler& handler) {
    auto hand_on = [&](UserEvent user) {
        SseDataOutcome outcome{std::nullopt, true};
        if (followed(user.channel, channels)) {
            if (fits_query(user.id)) {
                cursors[user.channel] = user.id;
            } else {
                cursors.erase(user.channel);
                outcome.resume_by_time = true;
            }
        }
        handler.on_user_event(std::move(user));
        return outcome;
    };
    // The usual data message is read without parsing its payload, which is passed on as text.
    if (auto user = read_user_event_text(text)) return hand_on(std::move(*user));
    auto value = parse_json_document(text);
    if (!value.ok()) {
        log_warn(lc_realtime(), "[realtime] Failed to parse SSE data as JSON: " + value.error());
        return {};
    }
    if (auto system = read_system_event(*value); system.ok()) {
        return std::visit(
            [&](auto& event) -> SseDataOutcome {
                using T = std::decay_t<decltype(event)>;
                if constexpr (std::is_same_v<T, SystemEvent::Connected>) {
                    if (event.cursor && followed(event.channel, channels) && fits_query(*event.cursor)) {
                        cursors[event.channel] = *event.cursor;
                    }
                } else if constexpr (std::is_same_v<T, SystemEvent::Reconnect>) {
                    return SseDataOutcome{timestamp_to_millis(event.timestamp), false};
                } else if constexpr (std::is_same_v<T, SystemEvent::Error>) {
                    log_warn(lc_realtime(), "[realtime] Server error event: " + event.error);
                }
                return {};
            },
            system->value);
    }
    if (auto user = read_user_event(*value); user.ok()) return hand_on(std::move(*user));
    log_warn(lc_realtime(), "[realtime] Unrecognized message (neither system nor user event)");
    return {};
}

}  // namespace

SseDataOutcome handle_sse_data(std::string_view text, const std::vector<std::string>& channels, CursorMap& cursors,
                               RealtimeHandler& handler) {
    return handle_event(text, &channels, cursors, handler);
}

std::optional<std::uint64_t> handle_sse_data(std::string_view text, CursorMap& cursors, RealtimeHandler& handler) {
    return handle_event(text, nullptr, cursors, handler).server_start;
}

std::string realtime_query(const std::vector<std::string>& channels, const CursorMap& cursors,
                           std::uint64_t start_time) {
    std::string query;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) query += '&';
        query += "channel=" + percent_encode(channels[i]);
    }
    query += '&';
    const std::string start = std::to_string(start_time);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0) query += '&';
        auto cursor = cursors.find(channels[i]);
        const std::string& resume = cursor != cursors.end() ? cursor->second : start;
        query += "last_ack_" + percent_encode(channels[i]) + "=" + percent_encode(resume);
    }
    return query;
}

milliseconds backoff_delay(std::uint32_t attempt, const ListenerTiming& timing) {
    // Computed in 64 bits: the counter times the unit cannot overflow before the cap applies.
    auto delay = static_cast<std::int64_t>(attempt) * timing.backoff_unit.count();
    return milliseconds(std::min<std::int64_t>(delay, timing.backoff_cap.count()));
}

}  // namespace tembra
