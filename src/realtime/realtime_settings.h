#pragma once
// The event stream's settings from the environment, read once at start-up: REALTIME_API_URL
// (the stream's address instead of the service's "/api/realtime") and REALTIME_CHANNEL (the
// channel listened on while no organization is selected).

#include <functional>
#include <optional>
#include <string>

namespace tembra {

// The channel listened on while no organization is selected and REALTIME_CHANNEL is not set.
inline constexpr const char* kDefaultRealtimeChannel = "print";

struct RealtimeSettings {
    // The stream's whole address, used as given; none: the service base URL's "/api/realtime".
    std::optional<std::string> url;
    std::string channel = kDefaultRealtimeChannel;
};

// REALTIME_API_URL and REALTIME_CHANNEL, each taken when it is set and valid UTF-8, even empty
// (an empty channel is listened on as it is); a variable that is unset or not valid UTF-8 leaves
// the default.
// `lookup` answers a variable's value, or null when it is unset (the program's settings pass the
// process's environment).
RealtimeSettings read_realtime_settings(const std::function<const char*(const char* name)>& lookup);

}  // namespace tembra
