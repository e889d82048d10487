#include "shell/shell_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineUrlScheme>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "jobs/print_service.h"
#include "lib/setup.h"
#include "shell/asset_scheme.h"
#include "shell/engine_flags.h"
#include "shell/ipc_bridge.h"
#include "shell/navigation.h"
#include "shell/single_instance.h"

namespace tembra {

// The window "main": closing it hides it, so the program keeps running in the tray.
class MainWindow : public QWidget {
public:
    explicit MainWindow(QWidget* parent = nullptr) : QWidget(parent) {}
    ~MainWindow() override {
        // The page goes before the profile it was made with.
        delete view_;
        delete page_;
    }
    void set_page(QWebEngineView* view, QWebEnginePage* page) {
        view_ = view;
        page_ = page;
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // hide_on_close: refuse the close and hide the window.
        event->ignore();
        hide();
    }

private:
    QPointer<QWebEngineView> view_;
    QPointer<QWebEnginePage> page_;
};

namespace {

// A page that stays on the program's own origin (see navigation.h): followed http(s) links go to
// `open_external`, other navigations are refused, and the page opens no windows.
class AppPage : public QWebEnginePage {
public:
    AppPage(QWebEngineProfile* profile, std::function<void(const QUrl&)> open_external,
            std::function<void()> new_document, QObject* parent)
        : QWebEnginePage(profile, parent),
          open_external_(std::move(open_external)),
          new_document_(std::move(new_document)) {
        // A file dropped on the window is an event for the page, never a navigation.
        settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
        // "Copy Code" writes the user code to the clipboard.
        settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
        connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
            // Not opened in any window of the program: a link meant for a new window opens in the
            // browser when the user followed it.
            if (navigation_action(request.requestedUrl(), true, request.isUserInitiated()) ==
                NavigationAction::OpenExternally) {
                open_external_(request.requestedUrl());
            }
        });
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override {
        switch (navigation_action(url, is_main_frame, type == NavigationTypeLinkClicked)) {
            case NavigationAction::Allow:
                // The page (a reload among others) is replaced: what it was asked is lost with it.
                if (is_main_frame) new_document_();
                return true;
            case NavigationAction::OpenExternally:
                open_external_(url);
                return false;
            case NavigationAction::Refuse:
                break;
        }
        return false;
    }

    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    std::function<void(const QUrl&)> open_external_;
    std::function<void()> new_document_;
};

std::filesystem::path log_file_path() {
#ifdef Q_OS_MACOS
    QString dir = QDir::homePath() + "/Library/Logs/" + kIdentifier;
#else
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + kIdentifier + "/logs";
#endif
    return std::filesystem::path((dir + "/" + kProductTitle + ".log").toStdString());
}

bool is_deep_link_argument(const QString& arg) {
    return arg.startsWith(QString(kDeepLinkScheme) + ":", Qt::CaseInsensitive);
}

// Ends the program: the application could not be built or its loop could not run.
[[noreturn]] void fatal_stop(const std::string& error) {
    std::string text = fatal_run_text(error);
    log_error(lc_lib, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

QtShell::QtShell(AppContext context, CommandRegistry* registry, ManagedState* state)
    : context_(std::move(context)), registry_(registry), state_(state) {}

QtShell::~QtShell() = default;

void QtShell::emit_event(const std::string& event, const json& payload) {
    if (bridge_) bridge_->send_event(event, to_text(payload));
}

void QtShell::show_main_window() {
    QPointer<MainWindow> window = window_;
    QMetaObject::invokeMethod(
        this,
        [window] {
            if (!window) return;
            window->show();
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            window->raise();
            window->activateWindow();
        },
        Qt::QueuedConnection);
}

Result<void> QtShell::open_url(const std::string& url) {
    if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode))) {
        return make_error("Failed to open URL: " + url);
    }
    return success();
}

void QtShell::open_link_externally(const std::string& url) {
    // The same road as the page's own request to open an address, with its checks; as for a
    // link in any browser, a failure to open it is not reported back.
    dispatch_call(*registry_, Call("open_external_url", json{{"url", url}}, app_handle()), [](CommandAnswer) {});
}

void QtShell::exit(int code) {
    QMetaObject::invokeMethod(
        this,
        [this, code] {
            run_quit_hook();
            QCoreApplication::exit(code);
        },
        Qt::QueuedConnection);
}

void QtShell::set_quit_hook(std::function<void()> before, std::function<void()> cancelled) {
    quit_hook_ = std::move(before);
    quit_cancelled_ = std::move(cancelled);
}

void QtShell::cancel_quit() {
    if (!quit_hook_ran_) return;
    quit_hook_ran_ = false;
    if (quit_cancelled_) quit_cancelled_();
}

void QtShell::run_quit_hook() {
    if (quit_hook_ran_ || !quit_hook_) return;
    quit_hook_ran_ = true;
    quit_hook_();
}

namespace {

// The write end of the pipe through which the signal handler wakes the main thread.
int g_sigterm_fd = -1;

void on_sigterm(int) {
    const int saved = errno;
    const char byte = 1;
    if (g_sigterm_fd >= 0) (void)!::write(g_sigterm_fd, &byte, 1);
    errno = saved;
}

}  // namespace

void QtShell::quit_on_sigterm() {
    // A signal handler may do next to nothing: it writes one byte into a pipe, and the main
    // thread's event loop reads it and ends the program as the tray's Exit does.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        log_warn(lc_lib, "SIGTERM ends the program at once: no pipe for it (" + std::string(std::strerror(errno)) + ")");
        return;
    }
    g_sigterm_fd = fds[0];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier, fd = fds[1]] {
        char byte = 0;
        (void)!::read(fd, &byte, 1);
        notifier->setEnabled(false);
        log_info(lc_lib, "Quitting: the process was asked to end (SIGTERM)");
        exit(0);
    });
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

void QtShell::create_main_window() {
    window_ = new MainWindow();
    window_->setObjectName(QString::fromStdString(context_.window_label));
    window_->setWindowTitle(QString::fromStdString(context_.title));
    window_->resize(context_.window_width, context_.window_height);
    window_->setWindowIcon(QIcon(":/icons/32x32.png"));

    auto* profile = new QWebEngineProfile(window_);  // off the record: the UI stores nothing
    profile->installUrlSchemeHandler(kAssetScheme, new AssetSchemeHandler(profile));
    auto* page = new AppPage(
        profile, [this](const QUrl& url) { open_link_externally(url.toString(QUrl::FullyEncoded).toStdString()); },
        [this] { page_gone(); }, window_);

    bridge_ = new IpcBridge(registry_, app_handle(), this);
    auto* channel = new QWebChannel(page);
    channel->registerObject("ipc", bridge_);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);
    // The bridge's script is not given to the engine as a script of the page: after a renderer
    // process ends, the engine now and then never hands the page's scripts to the frame of the new
    // process, and every document loaded there (reloads too) then runs without them. The page's
    // document loads it itself (kBridgeScriptPath).

    auto* view = new QWebEngineView(window_);
    view->setPage(page);
    watch_render_process(page);
    window_->set_page(view, page);
    auto* layout = new QVBoxLayout(window_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    view->load(QUrl(QString("%1://localhost/%2").arg(kAssetScheme, QString::fromStdString(context_.window_content))));
    window_->show();
    window_->activateWindow();
}

namespace {

const char* termination_text(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
    case QWebEnginePage::NormalTerminationStatus: return "ended";
    case QWebEnginePage::AbnormalTerminationStatus: return "ended abnormally";
    case QWebEnginePage::CrashedTerminationStatus: return "crashed";
    case QWebEnginePage::KilledTerminationStatus: return "was killed";
    }
    return "ended";
}

}  // namespace

void QtShell::watch_render_process(QWebEnginePage* page) {
    // Without its renderer the page answers no render request; loading it again starts a new one.
    connect(page, &QWebEnginePage::renderProcessTerminated, page,
            [this, page](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                page_gone();
                log_error(lc_lib, std::string("The page's renderer process ") + termination_text(status) +
                                      " (exit code " + std::to_string(exit_code) + "); reloading the page");
                QMetaObject::invokeMethod(page, [page] { page->triggerAction(QWebEnginePage::Reload); },
                                          Qt::QueuedConnection);
            });
}

void QtShell::page_gone() {
    // Render requests wait until the next page says it listens for them, and then go to it.
    if (auto print = state_ ? state_->get<PrintService>() : nullptr) print->renders().set_renderer_gone();
}

Result<bool> QtShell::hand_over_to_running_instance(const std::filesystem::path& data_folder,
                                                   const std::filesystem::path& socket_folder,
                                                   const QStringList& arguments) {
    delete instance_;
    instance_ = new SingleInstance(
        data_folder, socket_folder, [this](const QStringList& args) { on_second_instance(args); }, this);
    auto started = instance_->start(arguments);
    if (!started) return std::move(started).take_error();
    return *started == SingleInstance::Start::HandedOver;
}

std::optional<std::string> QtShell::single_instance_listen_error() const {
    return instance_ ? instance_->listen_error() : std::nullopt;
}

void QtShell::take_single_instance_lock() {
    if (!instance_) return;
    if (auto taken = instance_->take(); !taken) log_error(lc_lib, taken.error());
}

void QtShell::release_single_instance_lock() {
    if (instance_) instance_->release();
}

void QtShell::on_second_instance(const QStringList& arguments) {
    // The new start's arguments concern only the deep-link facility, which sees URLs of the
    // program's scheme among them; the window comes forward in any case.
    notify_deep_link_arguments(arguments);
    show_main_window();
}

void QtShell::subscribe_deep_links(std::function<void(const std::string&)> handler) {
    deep_link_handlers_.push_back(std::move(handler));
    auto queued = std::exchange(queued_deep_links_, {});
    for (const auto& payload : queued) {
        for (auto& h : deep_link_handlers_) h(payload);
    }
}

void QtShell::notify_deep_link_arguments(const QStringList& arguments) {
    std::vector<std::string> urls;
    for (const QString& arg : arguments) {
        if (is_deep_link_argument(arg)) urls.push_back(arg.toStdString());
    }
    if (!urls.empty()) notify_deep_link_urls(urls);
}

void QtShell::notify_deep_link_urls(const std::vector<std::string>& urls) {
    json payload = json::array();
    for (const auto& u : urls) payload.push_back(u);
    std::string text = to_text(payload);
    if (deep_link_handlers_.empty()) {
        queued_deep_links_.push_back(text);
        return;
    }
    for (auto& h : deep_link_handlers_) h(text);
}

void QtShell::install_file_open_handler() { qApp->installEventFilter(this); }

bool QtShell::eventFilter(QObject* watched, QEvent* event) {
    // macOS hands opened URLs of the registered scheme to the running application as an event;
    // they go the way of the URLs of a second start.
    if (watched == qApp && event->type() == QEvent::FileOpen) {
        auto* open = static_cast<QFileOpenEvent*>(event);
        QString url = open->url().toString(QUrl::FullyEncoded);
        if (!open->url().isLocalFile() && is_deep_link_argument(url)) {
            notify_deep_link_arguments({url});
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

namespace {

Result<std::filesystem::path> resolve_app_data_dir() {
#ifdef Q_OS_MACOS
    QString base = QDir::homePath() + "/Library/Application Support";
#else
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#endif
    if (base.isEmpty()) return make_error("unknown path");
    return std::filesystem::path((base + "/" + kIdentifier).toStdString());
}

Result<std::filesystem::path> resolve_home_dir() {
    QString home = QDir::homePath();
    if (home.isEmpty()) return make_error("unknown path");
    return std::filesystem::path(home.toStdString());
}

Result<std::string> read_tray_image() {
    QFile file(":/icons/tray.png");
    if (!file.open(QIODevice::ReadOnly)) return make_error(file.errorString().toStdString());
    return file.readAll().toStdString();
}

Result<std::filesystem::path> resolve_executable_path() {
    QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty()) return make_error("No such file or directory (os error 2)");
    return std::filesystem::path(path.toStdString());
}

}  // namespace

int run(int argc, char** argv, const std::function<void(CommandRegistry&)>& register_commands) {
    register_asset_scheme();  // before the application object exists

    // The context is built once, on a short-lived thread with an 8 MiB stack.
    std::optional<AppContext> context;
    QThread* builder = QThread::create([&context] { context = build_app_context(); });
    builder->setStackSize(8 * 1024 * 1024);
    builder->start();
    if (!builder->isRunning() && !builder->isFinished()) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    builder->wait();
    delete builder;
    if (!context) {
        std::fprintf(stderr, "failed to create the generated application context\n");
        std::exit(101);
    }

    apply_web_engine_flags();  // read when the engine starts
    QApplication app(argc, argv);
    app.setApplicationName(QString::fromStdString(context->package_name));
    app.setApplicationDisplayName(QString::fromStdString(context->title));
    app.setApplicationVersion(kVersion);
    app.setQuitOnLastWindowClosed(false);

    static ManagedState state;
    static CommandRegistry registry;
    register_commands(registry);
    auto* shell = new QtShell(std::move(*context), &registry, &state);

    // Facilities in order: single instance, log, deep link, URL opener, dialogs, updater.
    // The single-instance lock lies in the data folder and is taken before anything there is
    // read or written (the log file too); a data folder that cannot be named is setup's error.
    QStringList arguments = app.arguments();
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    auto folder = single_instance_folder(runtime_dir ? std::optional<std::string>(runtime_dir) : std::nullopt,
                                         QDir::tempPath().toStdString());
    auto data_dir = resolve_app_data_dir();
    Result<bool> handed_over = false;
    if (data_dir) {
        handed_over =
            shell->hand_over_to_running_instance(*data_dir, folder ? folder->path : std::filesystem::path(), arguments);
    }
    if (handed_over && *handed_over) return 0;
    install_log_handler(log_file_path());
    if (folder && !folder->warning.empty()) log_warn(lc_lib, folder->warning);
    // Without the single-instance lock a second agent would print every job a second time.
    if (!handed_over) fatal_stop(handed_over.error());
    // This process holds the lock, but its socket would sit in a folder that others may reach.
    if (!folder) fatal_stop(folder.error());
    if (auto error = shell->single_instance_listen_error()) log_error(lc_lib, *error);
    shell->install_file_open_handler();
    shell->notify_deep_link_arguments(arguments.mid(1));

    shell->quit_on_sigterm();
    shell->create_main_window();

    // Setup runs once the event loop has started.
    auto status = run_event_loop(
        [shell] {
            SetupEnvironment env;
            env.shell = shell;
            env.state = shell->app_handle().state;
            env.app_data_dir = resolve_app_data_dir;
            env.home_dir = resolve_home_dir;
            env.executable_path = resolve_executable_path;
            env.tray_image = read_tray_image;
            env.updater = shell->context().updater;
            env.subscribe_deep_links = [shell](std::function<void(const std::string&)> h) {
                shell->subscribe_deep_links(std::move(h));
            };
            auto result = setup_app(env);
            if (!result) {
                std::string text = setup_failure_text(result.error());
                log_error(lc_lib, text);
                std::fprintf(stderr, "%s\n", text.c_str());
                std::fflush(stderr);
                std::_Exit(1);
            }
        });
    if (!status) fatal_stop(status.error());
    return *status;
}

Result<int> run_event_loop(std::function<void()> started) {
    // Set once the loop runs the call below; a loop that never ran must not run it later.
    auto ran = std::make_shared<std::optional<bool>>();
    QMetaObject::invokeMethod(
        qApp,
        [ran, started = std::move(started)] {
            if (ran->has_value()) return;
            *ran = true;
            started();
        },
        Qt::QueuedConnection);
    int status = QCoreApplication::exec();
    if (!ran->has_value()) {
        *ran = false;
        return make_error("the event loop could not be started");
    }
    return status;
}

std::string fatal_run_text(const std::string& error) {
    return std::string("error while running ") + kProductTitle + ": " + error;
}

}  // namespace tembra
