#include "common/log.h"

#include <QDateTime>
#include <QString>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tembra {

Q_LOGGING_CATEGORY(lc_lib, "tembra_printer_client_lib", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_commands, "tembra_printer_client_lib::commands", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_auth, "tembra_printer_client_lib::auth", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_realtime, "tembra_printer_client_lib::realtime", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_jobs, "tembra_printer_client_lib::jobs", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_sync, "tembra_printer_client_lib::sync", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_printing, "tembra_printer_client_lib::printing", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_tray, "tembra_printer_client_lib::tray", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_autostart, "tembra_printer_client_lib::autostart", QtInfoMsg)
Q_LOGGING_CATEGORY(lc_updater, "tembra_printer_client_lib::updater", QtInfoMsg)

namespace {

// An observer with the number of its calls under way, so that its removal can wait for them.
struct Observer {
    LogObserver call;
    int running = 0;
};

struct Sinks {
    std::mutex mutex;
    std::condition_variable idle;  // an observer's call ended
    std::map<int, std::shared_ptr<Observer>> observers;
    int next = 1;
    std::optional<std::filesystem::path> file;
    std::ofstream out;
    std::uint64_t limit = kLogFileLimit;
    bool to_stdout = true;
    bool installed = false;
};

Sinks& sinks() {
    static Sinks* s = new Sinks();
    return *s;
}

void notify_observers(LogLevel level, const std::string& target, const std::string& message) {
    auto& s = sinks();
    std::vector<std::shared_ptr<Observer>> calling;
    {
        std::lock_guard lock(s.mutex);
        for (auto& [id, observer] : s.observers) {
            ++observer->running;
            calling.push_back(observer);
        }
    }
    // Called without the lock (an observer may take its own), each counted as running until it
    // returns: remove_log_observer waits for that. Logging never fails for an observer's sake.
    for (auto& observer : calling) {
        try {
            observer->call(level, target, message);
        } catch (...) {
        }
        std::lock_guard lock(s.mutex);
        --observer->running;
        s.idle.notify_all();
    }
}

void write_record(LogLevel level, const std::string& target, const std::string& message) {
    if (level == LogLevel::Debug) return;
    auto& s = sinks();
    std::string line = format_log_line(std::time(nullptr), target, level, message) + "\n";
    std::lock_guard lock(s.mutex);
    if (s.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (!s.file) return;
    std::error_code ec;
    auto size = std::filesystem::file_size(*s.file, ec);
    if (!ec && size + line.size() > s.limit) {
        // Keep one file only: start it anew.
        s.out.close();
        s.out.open(*s.file, std::ios::binary | std::ios::trunc);
    }
    if (!s.out.is_open()) s.out.open(*s.file, std::ios::binary | std::ios::app);
    s.out << line;
    s.out.flush();
}

LogLevel level_of(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return LogLevel::Debug;
        case QtInfoMsg: return LogLevel::Info;
        case QtWarningMsg: return LogLevel::Warn;
        default: return LogLevel::Error;
    }
}

void qt_handler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    LogLevel level = level_of(type);
    std::string target = context.category ? context.category : "default";
    std::string message = msg.toStdString();
    notify_observers(level, target, message);
    write_record(level, target, message);
    if (type == QtFatalMsg) std::abort();
}

void emit_record(const QLoggingCategory& target, LogLevel level, std::string_view message) {
    QString text = QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size()));
    switch (level) {
        case LogLevel::Error:
            if (target.isCriticalEnabled()) QMessageLogger(nullptr, 0, nullptr, target.categoryName()).critical("%s", qUtf8Printable(text));
            break;
        case LogLevel::Warn:
            if (target.isWarningEnabled()) QMessageLogger(nullptr, 0, nullptr, target.categoryName()).warning("%s", qUtf8Printable(text));
            break;
        case LogLevel::Info:
            if (target.isInfoEnabled()) QMessageLogger(nullptr, 0, nullptr, target.categoryName()).info("%s", qUtf8Printable(text));
            break;
        case LogLevel::Debug:
            // DEBUG records are never written; observers (tests) still see them.
            notify_observers(LogLevel::Debug, target.categoryName(), std::string(message));
            break;
    }
}

}  // namespace

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
    }
    return "INFO";
}

void log_error(const QLoggingCategory& t, std::string_view m) { emit_record(t, LogLevel::Error, m); }
void log_warn(const QLoggingCategory& t, std::string_view m) { emit_record(t, LogLevel::Warn, m); }
void log_info(const QLoggingCategory& t, std::string_view m) { emit_record(t, LogLevel::Info, m); }
void log_debug(const QLoggingCategory& t, std::string_view m) { emit_record(t, LogLevel::Debug, m); }

std::string format_log_line(std::int64_t unix_seconds, std::string_view target, LogLevel level,
                            std::string_view message) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line = stamp;
    line += "[";
    line += target;
    line += "][";
    line += level_name(level);
    line += "] ";
    line += message;
    return line;
}

void install_log_handler(std::optional<std::filesystem::path> log_file, std::uint64_t file_limit, bool to_stdout) {
    auto& s = sinks();
    {
        std::lock_guard lock(s.mutex);
        s.limit = file_limit;
        s.to_stdout = to_stdout;
        if (log_file) {
            std::error_code ec;
            std::filesystem::create_directories(log_file->parent_path(), ec);
            s.file = log_file;
        }
        s.installed = true;
    }
    QLoggingCategory::setFilterRules("*.debug=false");
    qInstallMessageHandler(qt_handler);
}

int add_log_observer(LogObserver observer) {
    auto& s = sinks();
    bool install = false;
    int id = 0;
    {
        std::lock_guard lock(s.mutex);
        // Observers need the handler to see records at all.
        install = !std::exchange(s.installed, true);
        id = s.next++;
        s.observers[id] = std::make_shared<Observer>(Observer{std::move(observer)});
    }
    if (install) {
        QLoggingCategory::setFilterRules("*.debug=false");
        qInstallMessageHandler(qt_handler);
    }
    return id;
}

void remove_log_observer(int id) {
    auto& s = sinks();
    std::unique_lock lock(s.mutex);
    auto found = s.observers.find(id);
    if (found == s.observers.end()) return;
    auto observer = found->second;
    s.observers.erase(found);
    // A record being told on another thread may still be inside the observer: once this returns,
    // the observer is not running and is never called again.
    s.idle.wait(lock, [&] { return observer->running == 0; });
}

}  // namespace tembra
