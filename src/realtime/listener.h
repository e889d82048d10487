#pragma once
// The realtime listener: one long-running task that keeps the service's event stream open,
// splits it into events, keeps a cursor per channel so that a reconnection resumes where the
// last connection stopped, reports its connection state and hands every data message to a
// handler. It knows nothing about what the messages mean.
//
// The task runs until its `cancel` fires (at any of its waits it then returns at once, reports
// nothing and frees its reply), or at once when its HTTP client cannot be built. Its waits race
// with the `reconnect` notification, so a notify reconnects at once; a notify that finds the
// task busy is kept as one permit for its next wait.

#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "realtime/connection_status.h"
#include "realtime/events.h"

namespace tembra {

// What the listener calls. The calls run on the listener's thread and must not block for long.
class RealtimeHandler {
public:
    virtual ~RealtimeHandler() = default;
    // The access token to send; asked before every connection attempt.
    virtual std::optional<std::string> bearer_token() = 0;
    virtual void on_status_change(ConnectionStatus status) = 0;
    virtual void on_user_event(UserEvent event) = 0;
};

// Channel to cursor (the id of the last message seen on it).
using CursorMap = std::map<std::string, std::string>;

// The longest cursor that is kept (and sent back in the query of the next connection); a longer
// one would make every later request longer than a service takes.
inline constexpr std::size_t kMaxCursorBytes = 1024;

// How much earlier than the arrival of the last message taken a resume by time starts. The
// service reads the time by its own clock, which may run behind this computer's, and the message
// took a while to arrive: starting this much earlier sends nothing that came after it too late,
// and what is sent again is recognised by its id.
inline constexpr std::chrono::minutes kResumeMargin{5};

struct ListenerConfig {
    std::string url;                    // the endpoint, without a query
    std::vector<std::string> channels;  // the channels to subscribe to
    std::shared_ptr<RealtimeHandler> handler;
    std::shared_ptr<Notify> reconnect;  // wakes the listener for an immediate reconnection
    std::shared_ptr<Cancel> cancel;     // ends the task at its next wait (or at once while waiting)
};

// The time limits of the listener. The defaults are the program's; tests pass shorter ones.
struct ListenerTiming {
    std::chrono::milliseconds connect_timeout{30'000};  // for the response head
    std::chrono::milliseconds idle_timeout{75'000};     // of silence while reading the body
    std::chrono::milliseconds backoff_unit{1'000};      // the delay grows by this per failure
    std::chrono::milliseconds backoff_cap{30'000};      // and never passes this
    // A connection that stayed open this long (or delivered a data message) has proved itself:
    // only then does the back-off start again from its first step, and only on a connection this
    // old is the server's request to reconnect followed at once.
    std::chrono::milliseconds proof_period{10'000};
    // A resume by time starts this much earlier than the last message's arrival, never earlier
    // than the task's first connection attempt.
    std::chrono::milliseconds resume_margin{kResumeMargin};
    // The time the limits, the pauses and the proof period are counted on; its wall time is the
    // start time and the arrival of messages.
    std::shared_ptr<Clock> clock = real_clock();
};

// The body of the listener task; the returned task completes when the listener has ended (its
// `cancel` fired, or its client could not be built). `base` is the builder the listener's HTTP client starts from
// before it gets the program's user agent; the task ends at once when that client cannot be
// built.
QCoro::Task<> run_realtime_listener(ListenerConfig config, ListenerTiming timing = {},
                                    HttpClientBuilder base = HttpClientBuilder());

// What one event came to.
struct SseDataOutcome {
    std::optional<std::uint64_t> server_start;  // set when the server asked for a reconnection
    bool user_event = false;                    // a data message reached the handler
    // A data message of a followed channel whose id is too long to keep: the channel has no
    // cursor now, and resumes by time from the margin before the message came.
    bool resume_by_time = false;
};

// Handles the text of one event: hands data messages to the handler and keeps the cursors of
// `channels` (a message of another channel is handed on, its cursor is not kept). A cursor
// longer than `kMaxCursorBytes` is not kept either (logged). When a data message brings one,
// the channel's earlier cursor is dropped too: resuming from it would have the service send
// this message again. The cursor of a `connected` message that is too long leaves the earlier
// one in place.
SseDataOutcome handle_sse_data(std::string_view text, const std::vector<std::string>& channels, CursorMap& cursors,
                               RealtimeHandler& handler);

// The same for a reader that follows every channel it is sent; answers the server's start time
// when the server asked for a reconnection.
std::optional<std::uint64_t> handle_sse_data(std::string_view text, CursorMap& cursors, RealtimeHandler& handler);

// The query of a connection attempt: "channel=C" per channel, then "last_ack_C=V" per channel,
// V being the channel's cursor, else `start_time`; every part percent-encoded, joined by "&".
std::string realtime_query(const std::vector<std::string>& channels, const CursorMap& cursors,
                           std::uint64_t start_time);

// The delay before reconnection number `attempt` (1 for the first failure in a row).
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const ListenerTiming& timing);

}  // namespace tembra
