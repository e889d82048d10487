#pragma once
// Launch at login: one file per platform (a launch agent property list on macOS, an XDG
// autostart desktop entry on Linux) whose presence is the whole state, and the first-launch
// step that switches it on once on the first start of an installed copy.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "autostart/program_file.h"
#include "common/result.h"

namespace tembra {

enum class AutoStartPlatform { MacOs, Windows, Linux };

// The platform this program is built for.
AutoStartPlatform build_platform();

struct AutoStartConfig {
    std::string identifier;
    std::filesystem::path executable_path;
    std::filesystem::path home_dir;
    std::filesystem::path app_data_dir;
    AutoStartPlatform platform = AutoStartPlatform::Linux;
    // APPIMAGE and APPDIR of the program's environment.
    AppImageEnvironment appimage;
};

inline constexpr const char* kAutoStartSentinel = ".auto-start-initialized";
inline constexpr const char* kWindowsUnsupported = "Windows registry is not available on this platform";

// The path launch at login starts: on macOS the application bundle (none outside one), on
// Linux the program's file (`resolve_program_file`: `APPIMAGE` only while the program runs
// inside `APPDIR`, else the executable; a WARN, once, says why a set `APPIMAGE` was not used).
// `appimage` and `appdir` are the variables' raw values (null when unset); without them, those
// of the configuration.
std::optional<std::string> resolve_launch_path(const AutoStartConfig& config, const char* appimage, const char* appdir);
std::optional<std::string> resolve_launch_path(const AutoStartConfig& config);

std::filesystem::path launch_agent_path(const AutoStartConfig& config);
std::filesystem::path autostart_desktop_path(const AutoStartConfig& config);
std::filesystem::path auto_start_sentinel_path(const AutoStartConfig& config);

// "&" first, then "<" and ">"; quotes are kept.
std::string xml_escape(std::string_view text);

// The launch agent property list for a bundle path. A label or path holding a character that
// an XML file cannot carry as it is (a control character other than tab and line feed, or
// U+FFFE, U+FFFF) is refused: launchd could not read the file, or would read another path.
Result<std::string> launch_agent_content(const std::string& identifier, const std::string& bundle_path);
// The Exec value for a launch path: bare when it holds no reserved character, else quoted
// with the characters reserved inside quotes escaped; a path holding a control character is
// refused, since it would end the line or add a key of its own.
Result<std::string> desktop_exec_command(std::string_view launch_path);
// The autostart desktop entry for a launch path.
Result<std::string> autostart_desktop_content(std::string_view launch_path);

Result<void> write_autostart_file(const std::filesystem::path& path, std::string_view content, unsigned mode);
Result<void> remove_autostart_file(const std::filesystem::path& path);

Result<void> apply_auto_start(const AutoStartConfig& config, bool enabled);
bool is_auto_start_enabled(const AutoStartConfig& config);
void first_launch_auto_start(const AutoStartConfig& config);

}  // namespace tembra
