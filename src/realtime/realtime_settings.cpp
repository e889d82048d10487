#include "realtime/realtime_settings.h"

#include <cstdlib>

#include "common/text.h"

namespace tembra {
namespace {

// The variable's value when it is set and valid Unicode (even when empty).
std::optional<std::string> read_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

RealtimeSettings read_realtime_settings() {
    RealtimeSettings settings;
    settings.url = read_env("REALTIME_API_URL");
    if (auto channel = read_env("REALTIME_CHANNEL")) settings.channel = std::move(*channel);
    return settings;
}

}  // namespace tembra
