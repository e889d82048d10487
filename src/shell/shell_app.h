#pragma once
// The desktop shell: the only code that includes QtWidgets or QtWebEngine. It builds the
// window "main" with the web view that serves the embedded UI, the IPC bridge, single-instance
// enforcement, deep links, the URL opener and the log facility, and implements `Shell` for the
// rest of the program.

#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "common/services.h"
#include "common/shell.h"
#include "lib/app_config.h"

class QWebEnginePage;
class QWebEngineView;
class QWidget;

namespace tembra {

class MainWindow;
class IpcBridge;
class SingleInstance;
class TrayIcon;

class QtShell : public QObject, public Shell {
    Q_OBJECT
public:
    QtShell(AppContext context, CommandRegistry* registry, Services* services);
    ~QtShell() override;

    // Shell
    void emit_event(const std::string& event, const json& payload) override;
    void show_main_window() override;
    Result<void> open_url(const std::string& url) override;
    void exit(int code) override;
    // Tray icons, message dialogs and the restart (desktop_integration.cpp).
    Result<void> create_tray_icon(TrayIconOptions options) override;
    bool has_tray_icon(const std::string& id) override;
    Result<void> set_tray_menu(const std::string& id, TrayMenu menu) override;
    void show_message_dialog(DialogKind kind, const std::string& title, const std::string& text) override;
    void run_message_dialog(DialogKind kind, const std::string& title, const std::string& text) override;
    bool ask_yes_no(DialogKind kind, const std::string& title, const std::string& text) override;
    void restart() override;
    void set_quit_hook(std::function<void()> before, std::function<void()> cancelled) override;
    // Runs the quit hook once (later calls do nothing until `cancel_quit`).
    void run_quit_hook();
    void cancel_quit();
    // Ends the program in order when the process receives SIGTERM.
    void quit_on_sigterm();

    // Creates the window and loads the UI.
    void create_main_window();

    // Single instance, with its lock in `data_folder` and its socket in `socket_folder` (from
    // `single_instance_folder`; empty when there is none): true when another instance over the
    // same data folder is running and has been handed `arguments` (this process should then
    // end); false when this process is the first (and listens for later starts unless
    // `single_instance_listen_error` says why not); an error naming the running instance when
    // neither holds (this process must not go on as a second agent).
    Result<bool> hand_over_to_running_instance(const std::filesystem::path& data_folder,
                                               const std::filesystem::path& socket_folder,
                                               const QStringList& arguments);
    std::optional<std::string> single_instance_listen_error() const;

    // Opened URLs that the system hands to the application as file-open events (as macOS does
    // with links of the program's scheme while it runs) go to the deep-link subscribers.
    void install_file_open_handler();

    // Deep links: URLs of the program's scheme found among a start's arguments, delivered as a
    // JSON array of URL strings to the subscribers (kept until the first subscription).
    void subscribe_deep_links(std::function<void(const std::string&)> handler);
    void notify_deep_link_arguments(const QStringList& arguments);
    void notify_deep_link_urls(const std::vector<std::string>& urls);

    AppHandle app_handle() { return AppHandle{this, services_}; }
    const AppContext& context() const { return context_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_second_instance(const QStringList& arguments);
    // Logs the end of the page's renderer process and loads the page again.
    void watch_render_process(QWebEnginePage* page);
    // The page is being replaced or has lost its process: it answers no render request now.
    void page_gone();
    // Stops answering later starts, so that a new process can take the single-instance lock.
    void release_single_instance_lock();
    void take_single_instance_lock();
    // A link the user followed in the page: handed to the command `open_external_url`.
    void open_link_externally(const std::string& url);

    AppContext context_;
    CommandRegistry* registry_;
    Services* services_;
    QPointer<MainWindow> window_;
    IpcBridge* bridge_ = nullptr;
    SingleInstance* instance_ = nullptr;
    std::vector<std::function<void(const std::string&)>> deep_link_handlers_;
    std::vector<std::string> queued_deep_links_;
    mutable std::mutex trays_mutex_;
    std::map<std::string, TrayIcon*> trays_;
    std::function<void()> quit_hook_;  // main thread
    std::function<void()> quit_cancelled_;
    bool quit_hook_ran_ = false;
};

// Runs the application's event loop; `started` is called once, on the main thread, when the loop
// has started. The loop's exit status, or an error when the loop could not run at all.
Result<int> run_event_loop(std::function<void()> started);

// The text of a fatal stop of the program: the application could not be built or its event loop
// could not run.
std::string fatal_run_text(const std::string& error);

}  // namespace tembra
