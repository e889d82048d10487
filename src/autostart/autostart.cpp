/*
 * Writes, removes and checks the single file that makes the program start at login: a launch agent
 * on macOS, an autostart desktop entry on Linux. apply_auto_start resolves the launch path, builds
 * the text (launch_agent_content, or autostart_desktop_content through desktop_exec_command) and
 * hands it to write_autostart_file. is_auto_start_enabled only checks whether that file exists.
 * first_launch_auto_start enables it once per data folder, guarded by a sentinel file that is
 * written only after enabling succeeds. On Windows enabling always fails and the state always
 * reads as off.
 */
#include "autostart/autostart.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "autostart/program_file.h"
#include "common/files.h"
#include "common/log.h"
#include "common/text.h"

namespace tembra {
namespace {

constexpr const char* kDesktopEntryName = "Tembra Printer Client";

// Any stat failure, such as a missing file, a denied lookup or a dangling symlink, reads as
// absent.
bool path_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Creates the folder with its missing ancestors (mode 0777 as reduced by the umask).
Result<void> create_parents(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return make_error(os_error_text(ec.value()));
    return success();
}

// Characters that the desktop entry format reserves in an Exec argument.
bool is_reserved(char c) { return std::string_view(" \"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

// Whether an XML reader gives the text back as it is: XML 1.0 has no place for the control
// characters other than tab, line feed and carriage return, nor for U+FFFE and U+FFFF, and a
// reader turns a carriage return into a line feed.
bool fits_xml_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A carriage return is refused too, since a reader would hand it back as a line feed.
        if (c < 0x20 && c != '\t' && c != '\n') return false;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8; masking the third byte with 0xFE
        // maps both to 0xBE, so one test catches either.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Chosen at compile time from the predefined platform macros.
AutoStartPlatform build_platform() {
#if defined(__APPLE__)
    return AutoStartPlatform::MacOs;
#elif defined(_WIN32)
    return AutoStartPlatform::Windows;
#else
    return AutoStartPlatform::Linux;
#endif
}

std::optional<std::string> resolve_launch_path(const AutoStartConfig& config, const char* appimage,
                                               const char* appdir) {
    std::string exe = utf8_lossy(config.executable_path.native());
    switch (config.platform) {
        case AutoStartPlatform::MacOs: {
            // The bundle is everything before the first "/Contents/MacOS/":
            // "/Applications/X.app/Contents/MacOS/x" gives "/Applications/X.app". An executable
            // outside a bundle gives no path, which callers treat as dev mode.
            auto at = exe.find("/Contents/MacOS/");
            if (at == std::string::npos) return std::nullopt;
            return exe.substr(0, at);
        }
        case AutoStartPlatform::Linux: {
            auto file = resolve_program_file(config.executable_path, appimage, appdir);
            // The reason is logged once per run, and the executable is used instead.
            if (!file.appimage_ignored.empty()) {
                warn_once(lc_autostart, "[auto-start] " + file.appimage_ignored + "; launch at login starts " + exe);
            }
            return utf8_lossy(file.path.native());
        }
        case AutoStartPlatform::Windows: return exe;
    }
    // Reached only with a value outside the enumeration.
    return exe;
}

std::optional<std::string> resolve_launch_path(const AutoStartConfig& config) {
    // Uses the APPIMAGE and APPDIR values captured in the configuration.
    return resolve_launch_path(config, config.appimage.appimage_value(), config.appimage.appdir_value());
}

std::filesystem::path launch_agent_path(const AutoStartConfig& config) {
    return config.home_dir / "Library/LaunchAgents" / (config.identifier + ".plist");
}

std::filesystem::path autostart_desktop_path(const AutoStartConfig& config) {
    return config.home_dir / ".config/autostart" / (config.identifier + ".desktop");
}

std::filesystem::path auto_start_sentinel_path(const AutoStartConfig& config) {
    return config.app_data_dir / kAutoStartSentinel;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each character is mapped once, so the "&" inside "&lt;" is never escaped again. Quotes
        // can stay because the text only lands in element content.
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

Result<std::string> launch_agent_content(const std::string& identifier, const std::string& bundle_path) {
    // Checked before escaping, since no escape here can carry these characters.
    if (!fits_xml_text(identifier)) {
        return make_error("The label holds a character that a property list cannot carry");
    }
    if (!fits_xml_text(bundle_path)) {
        return make_error(
            "The bundle path holds a character that a property list cannot carry, so no launch agent is written");
    }
    // launchd runs /usr/bin/open with the bundle when the agent loads at login (RunAtLoad) and
    // does not restart it when it exits (KeepAlive false).
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "    <key>Label</key>\n"
           "    <string>" +
           xml_escape(identifier) +
           "</string>\n"
           "    <key>ProgramArguments</key>\n"
           "    <array>\n"
           "        <string>/usr/bin/open</string>\n"
           "        <string>" +
           xml_escape(bundle_path) +
           "</string>\n"
           "    </array>\n"
           "    <key>RunAtLoad</key>\n"
           "    <true/>\n"
           "    <key>KeepAlive</key>\n"
           "    <false/>\n"
           "</dict>\n"
           "</plist>";
}

Result<std::string> desktop_exec_command(std::string_view launch_path) {
    for (unsigned char c : launch_path) {
        // Bytes from 0x80 up pass, so UTF-8 paths are written as they are.
        if (c < 0x20 || c == 0x7F) {
            return make_error("The launch path holds a control character and cannot be written to a desktop entry");
        }
    }
    // A single reserved character anywhere makes the whole argument quoted.
    bool quote = false;
    for (char c : launch_path) quote = quote || is_reserved(c);
    // Quoting level: inside quotes '"', '`', '$' and '\' take a backslash; '%' would start a
    // field code and is doubled everywhere.
    std::string arg;
    if (quote) arg += '"';
    for (char c : launch_path) {
        // For example, "/opt/a b$c" becomes "/opt/a b\$c" wrapped in double quotes.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        // Doubled even in a bare argument: "/opt/100%" becomes "/opt/100%%".
        if (c == '%') arg += '%';
        arg += c;
    }
    if (quote) arg += '"';
    // String level, undone by readers before the quoting: every backslash is doubled.
    std::string value;
    // Continuing the example, "\$" becomes "\\$" in the written value, so a reader that undoes
    // this level gets "\$" back, and then "$".
    for (char c : arg) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

Result<std::string> autostart_desktop_content(std::string_view launch_path) {
    auto exec = desktop_exec_command(launch_path);
    if (!exec) return std::move(exec).take_error();
    return std::string(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=") +
           kDesktopEntryName +
           "\n"
           "Exec=" +
           *exec +
           "\n"
           "X-GNOME-Autostart-enabled=true\n"
           "NoDisplay=true\n";
}

Result<void> write_autostart_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
    // Creating the parents first lets the first write succeed when ~/.config/autostart or
    // ~/Library/LaunchAgents does not exist yet.
    if (path.has_parent_path()) {
        auto made = create_parents(path.parent_path());
        if (!made) return made;
    }
    // "wb" truncates an existing entry and rewrites it in place.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return make_error(os_error_text(errno));
    bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // errno is saved before fclose can overwrite it.
    int err = errno;
    // A close error is reported only when the write itself succeeded, so the first error is the
    // one returned.
    if (std::fclose(f) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) return make_error(os_error_text(err));
    ::chmod(path.c_str(), static_cast<mode_t>(mode));  // a failure here keeps the creation mode
    return success();
}

Result<void> remove_autostart_file(const std::filesystem::path& path) {
    // A file that is already gone counts as removed, so disabling twice succeeds.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return success();
    return make_error(os_error_text(errno));
}

Result<void> apply_auto_start(const AutoStartConfig& config, bool enabled) {
    switch (config.platform) {
        case AutoStartPlatform::MacOs: {
            auto bundle = resolve_launch_path(config);
            // Outside a bundle both enabling and disabling do nothing and report success.
            if (!bundle) {
                log_info(lc_autostart, "[auto-start] Skipping \u2014 dev mode (no app bundle)");
                return success();
            }
            auto path = launch_agent_path(config);
            if (!enabled) return remove_autostart_file(path);
            auto content = launch_agent_content(config.identifier, *bundle);
            if (!content) return std::move(content).take_error();
            return write_autostart_file(path, *content, 0644);
        }
        case AutoStartPlatform::Linux: {
            auto path = autostart_desktop_path(config);
            if (!enabled) return remove_autostart_file(path);
            auto content = autostart_desktop_content(resolve_launch_path(config).value_or(""));
            if (!content) return std::move(content).take_error();
            return write_autostart_file(path, *content, 0755);
        }
        case AutoStartPlatform::Windows: return make_error(kWindowsUnsupported);
    }
    return make_error(kWindowsUnsupported);
}

bool is_auto_start_enabled(const AutoStartConfig& config) {
    switch (config.platform) {
        // Only the file's presence counts, not its contents.
        case AutoStartPlatform::MacOs: return path_exists(launch_agent_path(config));
        case AutoStartPlatform::Linux: return path_exists(autostart_desktop_path(config));
        case AutoStartPlatform::Windows: return false;
    }
    return false;
}

void first_launch_auto_start(const AutoStartConfig& config) {
    auto sentinel = auto_start_sentinel_path(config);
    // Once the sentinel exists this never runs again, so a user's later choice to disable is kept.
    if (path_exists(sentinel)) return;
    // In dev mode no sentinel is written, so a later installed run still enables launch at login.
    if (!resolve_launch_path(config)) {
        log_info(lc_autostart, "[auto-start] Skipping init \u2014 dev mode (no app bundle)");
        return;
    }
    log_info(lc_autostart, "[auto-start] First launch \u2014 enabling auto-start by default");
    auto applied = apply_auto_start(config, true);
    // A failure leaves no sentinel, so the next launch tries again.
    if (!applied) {
        log_warn(lc_autostart, "[auto-start] Failed to enable on first launch: " + applied.error());
        return;
    }
    // The sentinel is an empty file that matters only by existing. If its folder cannot be made,
    // the function returns silently and the next launch repeats the step, rewriting the entry.
    if (!create_parents(config.app_data_dir)) return;
    std::FILE* f = std::fopen(sentinel.c_str(), "wb");
    // A sentinel that cannot be written is only logged; the next launch enables launch at login
    // again.
    if (!f || std::fclose(f) != 0) {
        log_warn(lc_autostart, "[auto-start] Failed to write sentinel file: " + os_error_text(errno));
    }
}

}  // namespace tembra
