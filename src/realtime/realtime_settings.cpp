#include "realtime/realtime_settings.h"

#include "common/text.h"

namespace tembra {
namespace {

// The variable's value when it is set and valid Unicode (even when empty).
std::optional<std::string> read_env(const std::function<const char*(const char*)>& lookup, const char* name) {
    const char* value = lookup(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

RealtimeSettings read_realtime_settings(const std::function<const char*(const char*)>& lookup) {
    RealtimeSettings settings;
    settings.url = read_env(lookup, "REALTIME_API_URL");
    if (auto channel = read_env(lookup, "REALTIME_CHANNEL")) settings.channel = std::move(*channel);
    return settings;
}

}  // namespace tembra
