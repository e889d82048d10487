#pragma once
// The one narrow interface through which the program reaches the desktop. The Qt
// implementation lives in src/shell/; tests give their own.

#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tembra {

// One entry of a tray menu description, in display order: a separator, or an item whose id
// comes back in the menu event.
struct TrayMenuEntry {
    bool separator = false;
    std::string id;
    std::string label;
    bool enabled = true;

    static TrayMenuEntry item(std::string id, std::string label, bool enabled = true) {
        return TrayMenuEntry{false, std::move(id), std::move(label), enabled};
    }
    static TrayMenuEntry make_separator() { return TrayMenuEntry{true, {}, {}, true}; }
    bool operator==(const TrayMenuEntry&) const = default;
};
using TrayMenu = std::vector<TrayMenuEntry>;

// What the shell reports of a tray icon: a click with its button and button state, a double
// click, or the pointer entering, moving over or leaving the icon.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
    enum class Button { Left, Right, Middle } button = Button::Left;
    enum class State { Up, Down } state = State::Up;
};

// A tray icon to create: its id, the PNG image, the tooltip, the menu, whether a left click
// opens the menu, and the two handlers (called on the main thread).
struct TrayIconOptions {
    std::string id;
    std::string png;
    std::string tooltip;
    TrayMenu menu;
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

enum class DialogKind { Info, Warning, Error };

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to the web UI; callable from any thread.
    virtual void emit_event(const std::string& event, const json& payload) = 0;

    // Shows, unminimizes and focuses the window "main"; callable from any thread.
    virtual void show_main_window() = 0;

    // Opens a URL in the user's default browser; the error is the opener's text.
    virtual Result<void> open_url(const std::string& url) = 0;

    // Ends the program from inside its event loop.
    virtual void exit(int code) = 0;

    // The desktop facilities below have defaults for shells without a desktop (tests): no tray,
    // no dialogs, no restart.

    // Creates a tray icon; the error is the shell's or the image decoder's text. A desktop
    // without a tray host is not an error: the icon exists and shows once a host appears.
    virtual Result<void> create_tray_icon(TrayIconOptions options) { return make_error("no tray on this shell"); }
    // Whether the tray icon `id` exists; callable from any thread.
    virtual bool has_tray_icon(const std::string& id) { return false; }
    // Replaces the menu of the tray icon `id` whole; callable from any thread, carried out on the
    // main thread.
    virtual Result<void> set_tray_menu(const std::string& id, TrayMenu menu) {
        return make_error("no tray on this shell");
    }

    // Hands a message dialog (one OK button, the text shown as plain text) to the main thread
    // and returns at once; callable from any thread.
    virtual void show_message_dialog(DialogKind kind, const std::string& title, const std::string& text) {}
    // Shows a message dialog and waits until it is dismissed; called from a blocking-pool thread,
    // never from the main thread.
    virtual void run_message_dialog(DialogKind kind, const std::string& title, const std::string& text) {}
    // Asks a question with the buttons "Yes" and "No" and waits for the answer (false for "No"
    // or a dialog closed otherwise); called from a blocking-pool thread.
    virtual bool ask_yes_no(DialogKind kind, const std::string& title, const std::string& text) { return false; }

    // Starts the program anew from its executable and ends this process; the single-instance
    // lock is released before the new process starts.
    virtual void restart() {}

    // Registers what runs on the main thread before the program ends in order (`exit`,
    // `restart`, SIGTERM): `before` may block the main thread briefly (the print service's last
    // reports); `cancelled` runs when the end did not come after all (a restart that could not
    // start the new program). Without them the program ends at once.
    virtual void set_quit_hook(std::function<void()> before, std::function<void()> cancelled) {}
};

}  // namespace tembra
