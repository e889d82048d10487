#pragma once
// Start-up of the program: deriving the service addresses, creating the shared services, following
// deep links. The shell calls `setup_app` once its event loop runs.

#include <QCoroTask>

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "common/app_handle.h"
#include "common/services.h"
#include "common/result.h"
#include "common/shell.h"
#include "lib/app_config.h"
#include "lib/program_settings.h"

namespace tembra {

// The service base URL and the account API base, both absent when API_URL is set but empty.
struct ServiceUrls {
    std::optional<std::string> api_url;
    std::optional<std::string> auth_url;
};

// The text of API_URL: the variable's value exactly as read, or the default URL when it is unset
// or not valid Unicode.
std::string read_api_url_setting(const char* env_value, const char* default_url);

// Derives both addresses from that text; the error reads "Invalid API_URL: {}".
Result<ServiceUrls> derive_service_urls(const std::string& text);

// Whether a deep-link notification (a JSON array of URL strings) asks to bring the window
// forward: the first URL with the scheme "tembraptc" and the host exactly "auth"; a payload
// that is not such an array, or holds one string that is not a URL, asks nothing.
bool deep_link_shows_window(const std::string& payload);
void handle_deep_link(Shell& shell, const std::string& payload);

// What the shell gives setup.
struct SetupEnvironment {
    Shell* shell = nullptr;
    // Setup makes every member (in the order of the steps) before it starts the start-up task.
    Services* services = nullptr;
    // The settings read from the environment at start.
    const ProgramSettings* settings = nullptr;
    std::function<Result<std::filesystem::path>()> app_data_dir;
    std::function<Result<std::filesystem::path>()> home_dir;
    std::function<Result<std::filesystem::path>()> executable_path;
    // The updater's settings of the application context (endpoint, public key).
    UpdaterSettings updater;
    // The tray image stored in the program (PNG bytes).
    std::function<Result<std::string>()> tray_image;
    // Subscribes a handler to the deep-link facility's notifications.
    std::function<void(std::function<void(const std::string&)>)> subscribe_deep_links;
};

// The file an update replaces (`resolve_program_file`): `APPIMAGE` only while the program runs
// inside `APPDIR` (the running image), else the executable; a WARN, once, says why a set
// `APPIMAGE` was not used. `appimage` and `appdir` are the variables' raw values (null: unset).
std::filesystem::path update_target(const std::filesystem::path& executable, const char* appimage, const char* appdir);

class AuthService;
class PrintService;

// How the start-up task asks a credential store that did not answer again: after a pause that
// doubles from `first_pause` at every question left unanswered, up to `longest_pause`, for as
// long as the program runs.
struct KeyringRetry {
    std::chrono::milliseconds first_pause{5000};
    std::chrono::milliseconds longest_pause{60000};
};
inline constexpr KeyringRetry kKeyringRetry{};

// The pause after `pause`: twice as long, at most `longest_pause`.
std::chrono::milliseconds next_keyring_pause(std::chrono::milliseconds pause, const KeyringRetry& retry);

// The start-up task: one listener restart (which loads and validates the stored session). When
// the stored session could not be opened because the credential store did not answer, the
// program stays signed out and says why in the log, and the session is kept; the store is
// asked again, one question at a time and off the runtime's thread, at growing pauses for the
// whole run. Once it answers, the session is loaded and validated, the UI is told and the
// listener restarts. A sign-in or sign-out meanwhile ends the waiting.
QCoro::Task<> run_startup(AppHandle app, std::shared_ptr<AuthService> auth, std::shared_ptr<PrintService> print,
                          KeyringRetry retry = kKeyringRetry);

// The setup hook; its error aborts start-up.
Result<void> setup_app(SetupEnvironment& env);

// The fatal text of an aborted setup.
std::string setup_failure_text(const std::string& error);

}  // namespace tembra
