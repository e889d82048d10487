#include "shell/shell_app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileOpenEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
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
#include <cstring>

#include "common/log.h"
#include "jobs/print_service.h"
#include "shell/asset_scheme.h"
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
            case NavigationAction::OpenExternally: open_external_(url); return false;
            case NavigationAction::Refuse: break;
        }
        return false;
    }

    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    std::function<void(const QUrl&)> open_external_;
    std::function<void()> new_document_;
};

bool is_deep_link_argument(const QString& arg) {
    return arg.startsWith(QString(kDeepLinkScheme) + ":", Qt::CaseInsensitive);
}

}  // namespace

QtShell::QtShell(AppContext context, CommandRegistry* registry, Services* services)
    : context_(std::move(context)),
      registry_(registry),
      services_(services) {}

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
        log_warn(lc_lib,
                 "SIGTERM ends the program at once: no pipe for it (" + std::string(std::strerror(errno)) + ")");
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
                QMetaObject::invokeMethod(
                    page, [page] { page->triggerAction(QWebEnginePage::Reload); }, Qt::QueuedConnection);
            });
}

void QtShell::page_gone() {
    // Render requests wait until the next page says it listens for them, and then go to it.
    if (auto print = services_ ? services_->print : nullptr) print->renders().set_renderer_gone();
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
