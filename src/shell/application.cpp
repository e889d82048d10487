#include "shell/application.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/log.h"
#include "lib/setup.h"
#include "shell/asset_scheme.h"
#include "shell/engine_flags.h"
#include "shell/shell_app.h"
#include "shell/single_instance.h"

namespace tembra {

void fatal_stop(const std::string& text, int status) {
    if (log_installed()) log_error(lc_lib, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(nullptr);
    if (status == kAbortStatus) std::abort();
    std::_Exit(status);
}

namespace {

// The application context, built on a short-lived thread with an 8 MiB stack.
AppContext build_context_on_own_thread() {
    std::optional<AppContext> context;
    QThread* builder = QThread::create([&context] { context = build_app_context(); });
    builder->setStackSize(8 * 1024 * 1024);
    builder->start();
    if (!builder->isRunning() && !builder->isFinished()) {
        fatal_stop("unable to create thread with 8MiB stack", kAbortStatus);
    }
    builder->wait();
    delete builder;
    if (!context) fatal_stop("failed to create the generated application context", kNoContextStatus);
    return std::move(*context);
}

std::filesystem::path log_file_path() {
#ifdef Q_OS_MACOS
    QString dir = QDir::homePath() + "/Library/Logs/" + kIdentifier;
#else
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + kIdentifier + "/logs";
#endif
    return std::filesystem::path((dir + "/" + kProductTitle + ".log").toStdString());
}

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

Application::Application(int& argc, char** argv, ProgramSettings settings, AppContext context,
                         const std::function<void(CommandRegistry&)>& register_commands)
    : settings_(std::move(settings)),
      qt_(argc, argv) {
    qt_.setApplicationName(QString::fromStdString(context.package_name));
    qt_.setApplicationDisplayName(QString::fromStdString(context.title));
    qt_.setApplicationVersion(kVersion);
    qt_.setQuitOnLastWindowClosed(false);
    register_commands(registry_);
    shell_ = new QtShell(std::move(context), &registry_, &services_);
}

int Application::exec() {
    // Facilities in order: single instance, log, deep link, URL opener, dialogs, updater.
    // The single-instance lock lies in the data folder and is taken before anything there is
    // read or written (the log file too); a data folder that cannot be named is setup's error.
    QStringList arguments = qt_.arguments();
    auto folder = single_instance_folder(settings_.runtime_dir, QDir::tempPath().toStdString());
    auto data_dir = resolve_app_data_dir();
    Result<bool> handed_over = false;
    if (data_dir) {
        const auto socket_folder = folder ? folder->path : std::filesystem::path();
        handed_over = shell_->hand_over_to_running_instance(*data_dir, socket_folder, arguments);
    }
    if (handed_over && *handed_over) return 0;
    install_log_handler(log_file_path());
    if (folder && !folder->warning.empty()) log_warn(lc_lib, folder->warning);
    // Without the single-instance lock a second agent would print every job a second time.
    if (!handed_over) fatal_stop(fatal_run_text(handed_over.error()), kFatalStatus);
    // This process holds the lock, but its socket would sit in a folder that others may reach.
    if (!folder) fatal_stop(fatal_run_text(folder.error()), kFatalStatus);
    if (auto error = shell_->single_instance_listen_error()) log_error(lc_lib, *error);
    shell_->install_file_open_handler();
    shell_->notify_deep_link_arguments(arguments.mid(1));

    shell_->quit_on_sigterm();
    shell_->create_main_window();

    // Setup runs once the event loop has started.
    auto status = run_event_loop([this] { setup(); });
    if (!status) fatal_stop(fatal_run_text(status.error()), kFatalStatus);
    return *status;
}

void Application::setup() {
    SetupEnvironment env;
    env.shell = shell_;
    env.services = &services_;
    env.settings = &settings_;
    env.app_data_dir = resolve_app_data_dir;
    env.home_dir = resolve_home_dir;
    env.executable_path = resolve_executable_path;
    env.tray_image = read_tray_image;
    env.updater = shell_->context().updater;
    QtShell* shell = shell_;
    env.subscribe_deep_links = [shell](std::function<void(const std::string&)> h) {
        shell->subscribe_deep_links(std::move(h));
    };
    auto result = setup_app(env);
    if (!result) fatal_stop(setup_failure_text(result.error()), kFatalStatus);
}

int run(int argc, char** argv, const std::function<void(CommandRegistry&)>& register_commands) {
    ProgramSettings settings = read_program_settings();
    register_asset_scheme();  // before the application object exists
    AppContext context = build_context_on_own_thread();
    apply_web_engine_flags(settings.web_engine_flags);  // read when the engine starts
    Application app(argc, argv, std::move(settings), std::move(context), register_commands);
    return app.exec();
}

}  // namespace tembra
