#pragma once
// The messages of the realtime stream. Each event of the stream carries one JSON value: a
// control message (`SystemEvent`, tagged by its member `type`) or a data message (`UserEvent`).
// Both are read from an object or from an array of their members in declared order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace tembra {

// A data message. `data` is passed on untouched (an absent member reads as null), usually still
// as the text it came in, parsed only where it is read; it keeps the keys its text repeated, so
// a record read from it can refuse them.
struct UserEvent {
    std::string id;
    LazyJson data;
    std::string event;
    std::string channel;
};

struct SystemEvent {
    struct Connected {
        std::string channel;
        std::optional<std::string> cursor;
    };
    struct Reconnect {
        double timestamp = 0;
    };
    struct Error {
        std::string error;
    };
    struct Disconnected {};
    struct Ping {};

    std::variant<Connected, Reconnect, Error, Disconnected, Ping> value;
};

// Reads a data message: {"id","data","event","channel"} or [id, data, event, channel].
Result<UserEvent> read_user_event(JsonRef value);

// Reads a data message straight from its text when the text is the usual object: no member
// `type`, and `id`, `event` and `channel` strings given once each; `data` is kept as its text.
// Nothing for any other text, which the caller then parses in full; for every text read here
// the full reading (`parse_json_document`, not a control message, `read_user_event`) gives the
// same event.
std::optional<UserEvent> read_user_event_text(std::string_view text);

// Reads a control message: {"type": "connected", ...} or ["connected", channel, cursor], and
// likewise for "reconnect" (timestamp), "error" (error), "disconnected" and "ping".
Result<SystemEvent> read_system_event(JsonRef value);

// The server start time a `Reconnect` timestamp stands for: the fraction is dropped, negative
// values and NaN give 0, values beyond the unsigned 64-bit range give its largest value.
std::uint64_t timestamp_to_millis(double timestamp);

}  // namespace tembra
