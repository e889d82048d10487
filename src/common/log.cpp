#include "common/log.h"

#include <QDateTime>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/text.h"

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
    int fd = -1;             // the log file, open for appending
    std::uint64_t size = 0;  // its size: what it held when opened and what was written since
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

void close_log_file(Sinks& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.size = 0;
}

// Opens the log file for appending; a new one is created with mode 0600 from its first byte, one
// left wider by an earlier version is narrowed to it. Without a file nothing is written to it.
void open_log_file(Sinks& s, bool truncate) {
    close_log_file(s);
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = ::open(s.file->c_str(), flags, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    s.fd = fd;
    s.size = static_cast<std::uint64_t>(st.st_size);
}

// Whether the open file is still the one at the log's path (not removed or renamed by another
// program since).
bool log_file_in_place(const Sinks& s) {
    struct stat at_path {
    }, held{};
    return ::stat(s.file->c_str(), &at_path) == 0 && ::fstat(s.fd, &held) == 0 && at_path.st_dev == held.st_dev &&
           at_path.st_ino == held.st_ino;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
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
    if (s.fd < 0 || !log_file_in_place(s)) open_log_file(s, false);
    if (s.fd < 0) return;
    if (s.size > 0 && s.size + line.size() > s.limit) {
        // The full file becomes the previous part (replacing the older one) and a new one starts.
        // Where it cannot be renamed it starts anew, so that it stays within its limit.
        close_log_file(s);
        std::error_code ec;
        std::filesystem::rename(*s.file, rotated_log_path(*s.file), ec);
        open_log_file(s, /*truncate=*/true);
        if (s.fd < 0) return;
    }
    write_all(s.fd, line);
    s.size += line.size();
}

// The log's folder and the missing ones above it are created with mode 0700: the log holds
// organization ids and printer names. An existing log folder of this user is narrowed to 0700;
// folders above it that exist are left as they are.
void prepare_log_folder(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700) {
        ::chmod(dir.c_str(), 0700);
    }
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
    if (level == LogLevel::Debug) {
        // DEBUG records are never written; observers (tests) still see them.
        notify_observers(LogLevel::Debug, target.categoryName(), std::string(message));
        return;
    }
    const bool enabled = level == LogLevel::Error  ? target.isCriticalEnabled()
                         : level == LogLevel::Warn ? target.isWarningEnabled()
                                                   : target.isInfoEnabled();
    if (!enabled) return;
    const QtMsgType type = level == LogLevel::Error  ? QtCriticalMsg
                           : level == LogLevel::Warn ? QtWarningMsg
                                                     : QtInfoMsg;
    // The whole text goes to the handler, NUL bytes included (a format string would end there).
    QMessageLogContext context(nullptr, 0, nullptr, target.categoryName());
    qt_message_output(type, context, QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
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

void warn_once(LogTarget target, const std::string& message) {
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard lock(mutex);
        if (!said.insert(message).second) return;
    }
    log_warn(target, message);
}

std::string format_log_line(std::int64_t unix_seconds, std::string_view target, LogLevel level,
                            std::string_view message) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line = stamp;
    line += "[";
    line += log_message_text(target);
    line += "][";
    line += level_name(level);
    line += "] ";
    line += log_message_text(message);
    return line;
}

std::string log_message_text(std::string_view message, std::size_t limit) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(message.size(), limit) + 16);
    std::size_t at = 0;
    char escaped[8];
    while (at < message.size()) {
        const auto c = static_cast<unsigned char>(message[at]);
        std::size_t length = utf8_char_length(message.substr(at));
        std::string_view written;
        if (length == 0) {
            // Not part of well-formed UTF-8: the byte.
            length = 1;
            escaped[0] = '\\', escaped[1] = 'x', escaped[2] = kHex[c >> 4], escaped[3] = kHex[c & 15];
            written = {escaped, 4};
        } else if (length == 1 && (c < 0x20 || c == 0x7f || c == '\\')) {
            escaped[0] = '\\';
            switch (c) {
                case '\n':
                    escaped[1] = 'n';
                    written = {escaped, 2};
                    break;
                case '\r':
                    escaped[1] = 'r';
                    written = {escaped, 2};
                    break;
                case '\t':
                    escaped[1] = 't';
                    written = {escaped, 2};
                    break;
                case '\\':
                    escaped[1] = '\\';
                    written = {escaped, 2};
                    break;
                default: escaped[1] = 'x', escaped[2] = kHex[c >> 4], escaped[3] = kHex[c & 15]; written = {escaped, 4};
            }
        } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(message[at + 1]) < 0xa0) {
            // A C1 control (U+0080 to U+009F).
            const auto low = static_cast<unsigned char>(message[at + 1]);
            escaped[0] = '\\', escaped[1] = 'u', escaped[2] = '0', escaped[3] = '0';
            escaped[4] = kHex[low >> 4], escaped[5] = kHex[low & 15];
            written = {escaped, 6};
        } else {
            written = message.substr(at, length);
        }
        if (out.size() + written.size() > limit) break;
        out += written;
        at += length;
    }
    if (at < message.size()) {
        const std::size_t left = message.size() - at;
        out += " ... (" + std::to_string(left) + (left == 1 ? " byte left out)" : " bytes left out)");
    }
    return out;
}

std::filesystem::path rotated_log_path(const std::filesystem::path& log_file) {
    std::filesystem::path rotated = log_file;
    rotated += ".1";
    return rotated;
}

void install_log_handler(std::optional<std::filesystem::path> log_file, std::uint64_t file_limit, bool to_stdout) {
    auto& s = sinks();
    {
        std::lock_guard lock(s.mutex);
        s.limit = file_limit;
        s.to_stdout = to_stdout;
        if (s.file != log_file) close_log_file(s);
        s.file = log_file;
        if (log_file) prepare_log_folder(log_file->parent_path());
        s.installed = true;
    }
    QLoggingCategory::setFilterRules("*.debug=false");
    qInstallMessageHandler(qt_handler);
}

bool log_installed() {
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    return s.installed;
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
