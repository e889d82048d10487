#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "auth/auth_service.h"
#include "auth/secret_store.h"
#include "jobs/print_service.h"
#include "sync/printer_sync.h"
#include "support/test_support.h"
#include "tray/tray.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

// The version the About dialog is given.
constexpr const char* kRunningVersion = "0.2.0";

struct Dialog {
    DialogKind kind;
    std::string title;
    std::string text;
    bool operator==(const Dialog&) const = default;
};

// A shell with a tray icon "main" that records what the tray asks of it.
class TrayShell : public Shell {
public:
    void emit_event(const std::string&, const json&) override {}
    void show_main_window() override { ++shown; }
    Result<void> open_url(const std::string&) override { return success(); }
    void exit(int code) override { exit_code = code; }
    bool has_tray_icon(const std::string& id) override { return icon && id == "main"; }
    Result<void> set_tray_menu(const std::string& id, TrayMenu menu) override {
        std::lock_guard lock(mutex);
        menus.push_back(std::move(menu));
        if (fail_set) return make_error("menu rejected");
        return success();
    }
    void show_message_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        std::lock_guard lock(mutex);
        dialogs.push_back({kind, title, text});
    }
    std::optional<TrayMenu> last_menu() {
        std::lock_guard lock(mutex);
        if (menus.empty()) return std::nullopt;
        return menus.back();
    }
    std::vector<Dialog> dialogs_seen() {
        std::lock_guard lock(mutex);
        return dialogs;
    }

    std::atomic<bool> icon{true};
    std::atomic<bool> fail_set{false};
    std::atomic<int> shown{0};
    std::atomic<int> exit_code{-1};
    std::mutex mutex;
    std::vector<TrayMenu> menus;
    std::vector<Dialog> dialogs;
};

class NoSecrets : public SecretStore {
public:
    Result<std::optional<std::string>> get() override { return std::optional<std::string>(); }
    Result<void> set(const std::string&) override { return success(); }
};

// Item labels with "|" for separators, to compare menus at a glance; disabled items in [].
std::string shape(const TrayMenu& menu) {
    std::string out;
    for (const auto& e : menu) {
        if (!out.empty()) out += ",";
        if (e.separator) out += "|";
        else out += e.enabled ? e.id + "=" + e.label : "[" + e.id + "=" + e.label + "]";
    }
    return out;
}

const std::string kTail = ",|,check-updates=Check for Updates,|,about=About,|,exit=Exit";

TEST(TrayMenu, BySignInAndStatus) {
    struct Case {
        bool signed_in;
        std::optional<ConnectionStatus> status;
        std::string expected;
    };
    const std::string in = "show-window=Show Window,|,";
    const std::string actions = ",|,sign-out=Sign Out,|,sync-printers=Sync Printers";
    const std::string reconnect = ",reconnect-realtime=Reconnect";
    const Case cases[] = {
        {true, ConnectionStatus::Connected, in + "[status=Status: Connected]" + actions + kTail},
        {true, ConnectionStatus::Connecting, in + "[status=Status: Connecting...]" + reconnect + actions + kTail},
        {true, ConnectionStatus::Disconnected, in + "[status=Status: Disconnected]" + reconnect + actions + kTail},
        {true, ConnectionStatus::Error, in + "[status=Status: Error]" + reconnect + actions + kTail},
        // No print service: read as disconnected.
        {true, std::nullopt, in + "[status=Status: Disconnected]" + reconnect + actions + kTail},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(tray_menu_entries(c.signed_in, c.status)), c.expected);
    for (auto status : {ConnectionStatus::Connected, ConnectionStatus::Connecting, ConnectionStatus::Disconnected,
                        ConnectionStatus::Error}) {
        EXPECT_EQ(shape(tray_menu_entries(false, status)), in + "sign-in=Sign In" + kTail);
    }
    EXPECT_EQ(shape(tray_menu_entries(false, std::nullopt)), in + "sign-in=Sign In" + kTail);
}

TEST(TrayMenu, IconEventsOnlyALeftReleaseShowsTheWindow) {
    using K = TrayIconEvent::Kind;
    using B = TrayIconEvent::Button;
    using S = TrayIconEvent::State;
    struct Case {
        TrayIconEvent event;
        bool shows;
    };
    const Case cases[] = {
        {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
        {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
        {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
        {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
    };
    for (const auto& c : cases) {
        TrayShell shell;
        handle_tray_icon_event(AppHandle{&shell, nullptr}, c.event);
        EXPECT_EQ(shell.shown.load(), c.shows ? 1 : 0)
            << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button) << "/"
            << static_cast<int>(c.event.state);
    }
}

TEST(TrayMenu, SyncDialogTable) {
    auto ok = [](bool success, std::uint64_t synced, std::uint64_t failed, std::optional<bool> limited,
                 std::optional<std::int64_t> retry) {
        return Result<SyncResult>(SyncResult{success, synced, failed, limited, retry});
    };
    struct Case {
        Result<SyncResult> outcome;
        TrayDialog expected;
    };
    const Case cases[] = {
        {Result<SyncResult>(make_error("No organization selected")),
         {DialogKind::Error, "Failed to sync printers: No organization selected"}},
        {ok(true, 0, 0, std::nullopt, std::nullopt), {DialogKind::Info, "Successfully synced 0 printer(s)."}},
        {ok(true, 12, 1, true, 5), {DialogKind::Info, "Successfully synced 12 printer(s)."}},
        {ok(false, 0, 0, true, 0), {DialogKind::Warning, "Rate limited. Please try again in 0 second(s)."}},
        {ok(false, 0, 0, true, -3), {DialogKind::Warning, "Rate limited. Please try again in -3 second(s)."}},
        {ok(false, 0, 0, true, std::nullopt), {DialogKind::Warning, "Rate limited. Please try again later."}},
        {ok(false, 0, 3, std::nullopt, std::nullopt),
         {DialogKind::Error, "Failed to sync printers. 3 printer(s) could not be synced."}},
    };
    for (const auto& c : cases) EXPECT_EQ(sync_dialog(c.outcome), c.expected) << c.expected.text;
}

class TrayServices : public ::testing::Test {
public:
    void SetUp() override {
        auth =
            make_auth_service(tmp.path(), std::nullopt, std::nullopt, default_client(), std::make_unique<NoSecrets>());
        state.auth = auth;
        print = make_print_service(app(), auth);
        state.print = print;
        connect_restart_hook(print);
        connect_tray_refresh(app());
    }
    AppHandle app() { return AppHandle{&shell, &state}; }
    void sign_in() { auth->set_signed_in(StoredSession{"tok", UserInfo{"u1", "Ada", "ada@example.test"}}); }

    TempDir tmp;
    TrayShell shell;
    Services state;
    std::shared_ptr<AuthService> auth;
    std::shared_ptr<PrintService> print;
};

TEST_F(TrayServices, TheMenuFollowsSignInSignOutAndTheStatus) {
    auto built = build_tray_menu(app());
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(shape(*built), shape(tray_menu_entries(false, ConnectionStatus::Disconnected)));

    // Signing in restarts the listener, which refreshes the menu.
    sign_in();
    run(auth->restart_listener());
    ASSERT_TRUE(shell.last_menu());
    EXPECT_EQ(shape(*shell.last_menu()), shape(tray_menu_entries(true, ConnectionStatus::Disconnected)));

    print->status()->set(ConnectionStatus::Connected);
    EXPECT_EQ(shape(*shell.last_menu()), shape(tray_menu_entries(true, ConnectionStatus::Connected)));
    print->status()->set(ConnectionStatus::Error);
    EXPECT_EQ(shape(*shell.last_menu()), shape(tray_menu_entries(true, ConnectionStatus::Error)));
    // An unchanged status refreshes nothing.
    auto count = shell.menus.size();
    print->status()->set(ConnectionStatus::Error);
    EXPECT_EQ(shell.menus.size(), count);

    // The tray's sign-out signs out, refreshes the menu and brings the window forward.
    handle_tray_menu_event(app(), "sign-out", kRunningVersion);
    ASSERT_TRUE(spin_until([&] { return shell.shown.load() == 1; }));
    EXPECT_FALSE(auth->current_user());
    EXPECT_EQ(shape(*shell.last_menu()), shape(tray_menu_entries(false, ConnectionStatus::Disconnected)));
}

TEST_F(TrayServices, RefreshWithoutTheIconOrWithAShellErrorKeepsQuietOrLogs) {
    shell.icon = false;
    LogCapture log;
    refresh_tray_menu(app());
    EXPECT_TRUE(shell.menus.empty());
    EXPECT_TRUE(log.messages(std::nullopt, "tray").empty());

    shell.icon = true;
    shell.fail_set = true;
    refresh_tray_menu(app());
    EXPECT_EQ(log.messages(LogLevel::Error, "tray"),
              (std::vector<std::string>{"[tray] Failed to update menu: menu rejected"}));
}

TEST_F(TrayServices, DispatchByExactId) {
    LogCapture log;
    // Ids that are not the menu's, and the disabled status line, do nothing.
    for (const char* id : {"status", "Exit", "exit ", "show_window", "", "unknown"})
        handle_tray_menu_event(app(), id, kRunningVersion);
    EXPECT_EQ(shell.shown.load(), 0);
    EXPECT_EQ(shell.exit_code.load(), -1);
    EXPECT_TRUE(shell.dialogs_seen().empty());

    handle_tray_menu_event(app(), "show-window", kRunningVersion);
    handle_tray_menu_event(app(), "sign-in", kRunningVersion);
    spin_for(50ms);
    EXPECT_EQ(shell.shown.load(), 2);

    handle_tray_menu_event(app(), "about", kRunningVersion);
    EXPECT_EQ(shell.dialogs_seen(),
              (std::vector<Dialog>{{DialogKind::Info, "About",
                                    "Version: 0.2.0\n\nTembra Printer is a cross-platform printing client that "
                                    "automatically prints receipts and documents when connected to Tembra POS."}}));

    handle_tray_menu_event(app(), "reconnect-realtime", kRunningVersion);
    EXPECT_TRUE(log.contains("[print-jobs] Manual reconnect requested"));

    // Two quick syncs are two tasks with a dialog each; signed out, the sync is refused.
    handle_tray_menu_event(app(), "sync-printers", kRunningVersion);
    handle_tray_menu_event(app(), "sync-printers", kRunningVersion);
    ASSERT_TRUE(spin_until([&] { return shell.dialogs_seen().size() == 3; }));
    EXPECT_EQ(shell.dialogs_seen()[1],
              (Dialog{DialogKind::Error, "Sync Printers", "Failed to sync printers: Not authenticated"}));
    EXPECT_EQ(shell.dialogs_seen()[2], shell.dialogs_seen()[1]);

    handle_tray_menu_event(app(), "exit", kRunningVersion);
    EXPECT_EQ(shell.exit_code.load(), 0);
}

TEST(TrayMenuWithoutServices, ReconnectDoesNothingAndTheMenuIsSignedOut) {
    TrayShell shell;
    Services state;
    AppHandle app{&shell, &state};
    LogCapture log;
    handle_tray_menu_event(app, "reconnect-realtime", kRunningVersion);
    EXPECT_TRUE(log.records().empty());
    auto menu = build_tray_menu(app);
    ASSERT_TRUE(menu.ok());
    EXPECT_EQ(shape(*menu), shape(tray_menu_entries(false, std::nullopt)));
}

}  // namespace
}  // namespace tembra::testing
