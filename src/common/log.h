#pragma once
// Logging. Every module logs through a Qt logging category named by its target
// ("tembra_printer_client_lib::jobs", ...); one message handler writes the line format
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC to standard output and the log file.

#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tembra {

Q_DECLARE_LOGGING_CATEGORY(lc_lib)
Q_DECLARE_LOGGING_CATEGORY(lc_commands)
Q_DECLARE_LOGGING_CATEGORY(lc_auth)
Q_DECLARE_LOGGING_CATEGORY(lc_realtime)
Q_DECLARE_LOGGING_CATEGORY(lc_jobs)
Q_DECLARE_LOGGING_CATEGORY(lc_sync)
Q_DECLARE_LOGGING_CATEGORY(lc_printing)
Q_DECLARE_LOGGING_CATEGORY(lc_tray)
Q_DECLARE_LOGGING_CATEGORY(lc_autostart)
Q_DECLARE_LOGGING_CATEGORY(lc_updater)

enum class LogLevel { Error, Warn, Info, Debug };

const char* level_name(LogLevel level);

void log_error(const QLoggingCategory& target, std::string_view message);
void log_warn(const QLoggingCategory& target, std::string_view message);
void log_info(const QLoggingCategory& target, std::string_view message);
void log_debug(const QLoggingCategory& target, std::string_view message);

// The categories above are functions; these take them as they are written (`lc_jobs`).
using LogTarget = const QLoggingCategory& (*)();
inline void log_error(LogTarget target, std::string_view message) { log_error(target(), message); }
inline void log_warn(LogTarget target, std::string_view message) { log_warn(target(), message); }
inline void log_info(LogTarget target, std::string_view message) { log_info(target(), message); }
inline void log_debug(LogTarget target, std::string_view message) { log_debug(target(), message); }
// Logs the message at WARN the first time this process logs that text, and never again.
void warn_once(LogTarget target, const std::string& message);

// The longest message a line holds, in written bytes.
inline constexpr std::size_t kLogMessageLimit = 8192;

// A message as a line holds it: one line of text whatever it contains. Line feed, carriage
// return and tab are written "\n", "\r" and "\t", the backslash "\\", the other C0 controls, DEL
// and bytes that are not well-formed UTF-8 "\xNN" (the byte), the C1 controls "\u0080" to
// "\u009f"; other text is kept as it is. Past `limit` written bytes the message is cut at a
// character and " ... (N bytes left out)" says how many of its bytes were not written.
std::string log_message_text(std::string_view message, std::size_t limit = kLogMessageLimit);

// One formatted line (without its line feed); target and message written as above.
std::string format_log_line(std::int64_t unix_seconds, std::string_view target, LogLevel level,
                            std::string_view message);

inline constexpr std::uint64_t kLogFileLimit = 5'242'880;

// The file that holds the log's previous part: "NAME.1" beside the log file.
std::filesystem::path rotated_log_path(const std::filesystem::path& log_file);

// Installs the program's handler: INFO and above, to standard output and, when given, to the
// log file. The log's folder is created with mode 0700 (and tightened to it when it exists and
// belongs to this user), as are missing folders above it; the file is created with mode 0600.
// A line that would take the file past `file_limit` first renames it to `rotated_log_path`
// (replacing the older one) and starts a new file, so the log keeps its previous part too.
void install_log_handler(std::optional<std::filesystem::path> log_file, std::uint64_t file_limit = kLogFileLimit,
                         bool to_stdout = true);
// Whether the program's handler takes the records (it is installed, or an observer installed
// it); before that, Qt's own handler writes them to standard error.
bool log_installed();

// Observers see every record at INFO and above that the handler writes, and every DEBUG
// record too (tests read them), on the thread that logs it. Returns an id for
// `remove_log_observer`, which waits for calls of the observer under way on other threads: once
// it returns the observer is never called again (so it must not be called from the observer).
using LogObserver = std::function<void(LogLevel, const std::string& target, const std::string& message)>;
int add_log_observer(LogObserver observer);
void remove_log_observer(int id);

}  // namespace tembra
