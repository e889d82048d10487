#pragma once
// Logging. Every module logs through a Qt logging category named by its target
// ("tembra_printer_client_lib::jobs", ...); one message handler writes the line format
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC to standard output and the log file.

#include <QLoggingCategory>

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

// One formatted line (without its line feed).
std::string format_log_line(std::int64_t unix_seconds, std::string_view target, LogLevel level,
                            std::string_view message);

inline constexpr std::uint64_t kLogFileLimit = 5'242'880;

// Installs the program's handler: INFO and above, to standard output and, when given, to the
// log file (created with its folder; started anew once it would pass the size limit).
void install_log_handler(std::optional<std::filesystem::path> log_file, std::uint64_t file_limit = kLogFileLimit,
                         bool to_stdout = true);

// Observers see every record at INFO and above that the handler writes, and every DEBUG
// record too (tests read them), on the thread that logs it. Returns an id for
// `remove_log_observer`, which waits for calls of the observer under way on other threads: once
// it returns the observer is never called again (so it must not be called from the observer).
using LogObserver = std::function<void(LogLevel, const std::string& target, const std::string& message)>;
int add_log_observer(LogObserver observer);
void remove_log_observer(int id);

}  // namespace tembra
