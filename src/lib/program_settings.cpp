#include "lib/program_settings.h"

#include <cstdlib>

#include "lib/app_config.h"
#include "lib/setup.h"

namespace tembra {

namespace {

std::optional<std::string> raw_value(const EnvironmentLookup& lookup, const char* name) {
    const char* value = lookup(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

ProgramSettings read_program_settings(const EnvironmentLookup& lookup, const char* default_api_url) {
    ProgramSettings settings;
    settings.api_url = read_api_url_setting(lookup("API_URL"), default_api_url);
    settings.appimage.appimage = raw_value(lookup, "APPIMAGE");
    settings.appimage.appdir = raw_value(lookup, "APPDIR");
    settings.runtime_dir = raw_value(lookup, "XDG_RUNTIME_DIR");
    settings.web_engine_flags = raw_value(lookup, "QTWEBENGINE_CHROMIUM_FLAGS").value_or("");
    return settings;
}

ProgramSettings read_program_settings() {
    return read_program_settings([](const char* name) { return std::getenv(name); }, default_api_url());
}

}  // namespace tembra
