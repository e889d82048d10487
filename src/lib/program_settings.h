#pragma once
// The program's settings from its environment, read once when it starts and handed to what needs
// them: no other part of the program reads these variables.

#include <functional>
#include <optional>
#include <string>

#include "autostart/program_file.h"

namespace tembra {

struct ProgramSettings {
    // API_URL: the service base URL's text (`read_api_url_setting`: the build's default when unset
    // or not valid UTF-8, else the value exactly as given, empty included).
    std::string api_url;
    // APPIMAGE and APPDIR, for the file that launch at login starts and that an update replaces.
    AppImageEnvironment appimage;
    // XDG_RUNTIME_DIR as given (absent when unset): the folder of the single-instance socket.
    std::optional<std::string> runtime_dir;
    // QTWEBENGINE_CHROMIUM_FLAGS as given (empty when unset): the web engine's flags, to which the
    // program adds its own before the engine starts.
    std::string web_engine_flags;
};

// One variable of the environment: its value, or null when it is unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

ProgramSettings read_program_settings(const EnvironmentLookup& lookup, const char* default_api_url);

// From the process's environment, with the build's default service base URL.
ProgramSettings read_program_settings();

}  // namespace tembra
