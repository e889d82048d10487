#pragma once
// Shared pieces of the C++ tests: the event loop the tests run coroutines on, a capture of log
// records, temporary folders and scoped environment variables.

#include <QCoroTask>
#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

namespace tembra::testing {

// Runs a task to its end on the test's main thread, spinning the event loop meanwhile.
template <class T>
T run(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}
inline void run(QCoro::Task<>&& task) { QCoro::waitFor(std::move(task)); }

// Spins the event loop until `done()` holds or `timeout` passed; answers `done()`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Spins the event loop for a while.
void spin_for(std::chrono::milliseconds duration);

struct LogRecord {
    LogLevel level;
    std::string target;
    std::string message;
};

// Captures every record while it lives (DEBUG included).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogRecord> records() const;
    // Messages of records at `level` (any level when absent) whose target ends with `target`.
    std::vector<std::string> messages(std::optional<LogLevel> level = std::nullopt,
                                      const std::string& target = "") const;
    bool contains(const std::string& message) const;
    bool wait_for(const std::string& message, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    int id_;
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tembra::testing
