#include "lib/setup.h"

#include <QCoroTimer>

#include <algorithm>

#include "autostart/autostart.h"
#include "auth/auth_service.h"
#include "auth/secret_store.h"
#include "net/http.h"
#include "common/json.h"
#include "common/log.h"
#include "runtime/runtime.h"
#include "common/text.h"
#include "common/url.h"
#include "jobs/print_service.h"
#include "lib/app_config.h"
#include "tray/tray.h"
#include "updater/updater.h"

namespace tembra {
std::string read_api_url_setting(const char* env_value, const char* default_url) {
    if (!env_value || !is_valid_utf8(env_value)) return default_url;
    return env_value;
}

Result<ServiceUrls> derive_service_urls(const std::string& text) {
    ServiceUrls urls;
    if (text.empty()) return urls;
    auto parsed = parse_url(text);
    if (!parsed) return make_error("Invalid API_URL: " + parsed.error());
    std::string base = parsed->serialize();
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (parsed->path == "/" || parsed->path.empty()) base += kAccountApiSuffix;
    urls.api_url = text;
    urls.auth_url = base;
    return urls;
}

bool deep_link_shows_window(const std::string& payload) {
    auto value = parse_json(payload);
    if (!value || !value->is_array()) return false;
    std::vector<Url> urls;
    for (const auto& element : *value) {
        if (!element.is_string()) return false;
        auto url = parse_url(element.get<std::string>());
        if (!url) return false;
        urls.push_back(std::move(*url));
    }
    for (const auto& url : urls) {
        if (url.scheme == kDeepLinkScheme && url.host && *url.host == kDeepLinkHost) return true;
    }
    return false;
}

void handle_deep_link(Shell& shell, const std::string& payload) {
    if (deep_link_shows_window(payload)) shell.show_main_window();
}

std::string setup_failure_text(const std::string& error) {
    return "Failed to setup app: error encountered during setup hook: " + error;
}

std::filesystem::path update_target(const std::filesystem::path& executable, const char* appimage, const char* appdir) {
    auto file = resolve_program_file(executable, appimage, appdir);
    if (!file.appimage_ignored.empty()) {
        warn_once(lc_updater,
                  "[updater] " + file.appimage_ignored + "; an update replaces " + utf8_lossy(executable.native()));
    }
    return file.path;
}

namespace {

// The updater's settings: the configured endpoint and key, the running version and the file
// that an update replaces.
std::shared_ptr<UpdaterConfig> make_updater_config(const UpdaterSettings& settings,
                                                   const std::filesystem::path& executable,
                                                   const AppImageEnvironment& appimage) {
    auto config = std::make_shared<UpdaterConfig>();
    config->endpoints = settings.endpoints;
    config->pubkey = settings.pubkey;
    config->current_version = kVersion;
    config->platform_key = build_platform_key();
    config->target = update_target(executable, appimage.appimage_value(), appimage.appdir_value());
    return config;
}

}  // namespace

std::chrono::milliseconds next_keyring_pause(std::chrono::milliseconds pause, const KeyringRetry& retry) {
    return std::min(pause * 2, retry.longest_pause);
}

QCoro::Task<> run_startup(AppHandle app, std::shared_ptr<AuthService> auth, std::shared_ptr<PrintService> print,
                          KeyringRetry retry) {
    co_await startup_task(print);
    auto reason = auth->session_waiting_for_key();
    if (!reason) co_return;
    log_warn(lc_auth, "[auth] Signed out for now: the stored session cannot be opened yet (" + *reason +
                          "); it is kept, and the credential store is asked again until it answers, after pauses "
                          "growing from " +
                          duration_text(retry.first_pause) + " to " + duration_text(retry.longest_pause));
    // One question at a time, and the next only a pause after the answer: a store that shows
    // an unlock prompt never gets a second one stacked on it, nor one every few seconds.
    std::chrono::milliseconds pause = retry.first_pause;
    for (;;) {
        co_await QCoro::sleepFor(pause);
        if (!auth->session_waiting_for_key()) {
            log_info(lc_auth, "[auth] No longer waiting for the credential store: the session changed meanwhile");
            co_return;
        }
        // On the blocking pool, and no second question while one is under way.
        auto keys = co_await auth->storage_keys(KeyUse::Open, KeyWait::ForTheAnswer);
        if (!keys) {
            const auto next = next_keyring_pause(pause, retry);
            if (next != pause) {
                const bool locked = keys.error().rfind(kKeyringLocked, 0) == 0;
                log_info(lc_auth, std::string("[auth] The credential store still ") +
                                      (locked ? "gives no key (the keyring is locked)" : "does not answer") +
                                      "; asking again in " + duration_text(next));
            }
            pause = next;
            continue;
        }
        log_info(lc_auth, "[auth] The credential store answered; loading the stored session");
        auto user = co_await auth->load_waiting_session();
        if (!user) {
            log_info(lc_auth, "[auth] The stored session could not be used; signed out");
            co_return;
        }
        emit_session_changed(app, user);
        co_await print->restart_listener();
        co_return;
    }
}

Result<void> setup_app(SetupEnvironment& env) {
    // The service base URL: the API_URL setting, or the build's default.
    const std::string& api_text = env.settings->api_url;
    // The data folder, which every stored file lives in.
    auto data_dir = env.app_data_dir();
    if (!data_dir) return std::move(data_dir).take_error();
    // The folder is the owner's alone, and holds no leftovers of an interrupted write. A folder
    // that cannot be made here is no reason to stop: every write reports its own error.
    if (auto prepared = prepare_data_dir(*data_dir); !prepared) {
        log_warn(lc_auth, "[auth] The data folder could not be prepared: " + prepared.error());
    }
    // The keychain entry that holds the storage key.
    auto secret_store = make_keychain_secret_store(kIdentifier, kKeychainUser);
    if (!secret_store) return std::move(secret_store).take_error();
    // The account API's base, derived from the service base URL.
    auto urls = derive_service_urls(api_text);
    if (!urls) return std::move(urls).take_error();
    // The account HTTP client.
    auto client = build_account_client();
    if (!client) return std::move(client).take_error();
    // The account service, with the service base URL as given.
    auto auth =
        make_auth_service(*data_dir, urls->api_url, urls->auth_url, std::move(*client), std::move(*secret_store));
    env.services->auth = auth;
    // The launch-at-login configuration, in field order.
    auto executable = env.executable_path();
    if (!executable) return std::move(executable).take_error();
    auto home = env.home_dir();
    if (!home) return std::move(home).take_error();
    auto auto_start_data_dir = env.app_data_dir();
    if (!auto_start_data_dir) return std::move(auto_start_data_dir).take_error();
    auto auto_start = std::make_shared<AutoStartConfig>(AutoStartConfig{
        kIdentifier, *executable, *home, *auto_start_data_dir, build_platform(), env.settings->appimage});
    // The first launch turns launch at login on and logs its own outcome; then the
    // configuration is shared with the commands.
    first_launch_auto_start(*auto_start);
    env.services->auto_start = auto_start;
    env.services->updater = make_updater_config(env.updater, *executable, env.settings->appimage);
    // The print service, whose listener restart the account service calls; the stream's settings
    // are read from the environment here, once.
    auto print = make_print_service(AppHandle{env.shell, env.services}, auth, {.realtime = env.settings->realtime});
    env.services->print = print;
    connect_restart_hook(print);
    // A quit gives the print jobs' last reports a moment and leaves the rest in the journal.
    env.shell->set_quit_hook([print] { quit_print_service(print); }, [print] { print->reopen(); });
    AppHandle app{env.shell, env.services};
    connect_tray_refresh(app);
    // The start-up task brings up the listener; nothing waits for it.
    Runtime::instance().spawn([app, auth, print]() { return run_startup(app, auth, print); });
    // Deep links bring the window forward.
    Shell* shell = env.shell;
    env.subscribe_deep_links([shell](const std::string& payload) { handle_deep_link(*shell, payload); });
    // The tray menu.
    auto menu = build_tray_menu(app);
    if (!menu) return std::move(menu).take_error();
    // The tray icon "main"; the shell keeps it, others find it by its id.
    auto image = env.tray_image ? env.tray_image() : Result<std::string>(make_error("no tray image"));
    if (!image) return std::move(image).take_error();
    TrayIconOptions options;
    options.id = kTrayIconId;
    options.png = std::move(*image);
    options.tooltip = kTrayTooltip;
    options.menu = std::move(*menu);
    options.menu_on_left_click = false;
    options.on_menu_event = [app](const std::string& id) { handle_tray_menu_event(app, id, kVersion); };
    options.on_icon_event = [app](const TrayIconEvent& event) { handle_tray_icon_event(app, event); };
    auto created = env.shell->create_tray_icon(std::move(options));
    if (!created) return created;
    return success();
}

}  // namespace tembra
