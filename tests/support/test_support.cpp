#include "support/test_support.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <cstdlib>

namespace tembra::testing {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void spin_for(std::chrono::milliseconds duration) {
    spin_until([] { return false; }, duration);
}

LogCapture::LogCapture() {
    id_ = add_log_observer([this](LogLevel level, const std::string& target, const std::string& message) {
        std::lock_guard lock(mutex_);
        records_.push_back({level, target, message});
    });
}

LogCapture::~LogCapture() { remove_log_observer(id_); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages(std::optional<LogLevel> level, const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        if (level && r.level != *level) continue;
        if (!target.empty() && (r.target.size() < target.size() ||
                                r.target.compare(r.target.size() - target.size(), target.size(), target) != 0))
            continue;
        out.push_back(r.message);
    }
    return out;
}

bool LogCapture::contains(const std::string& message) const {
    for (const auto& r : records()) {
        if (r.message == message) return true;
    }
    return false;
}

bool LogCapture::wait_for(const std::string& message, std::chrono::milliseconds timeout) const {
    return spin_until([&] { return contains(message); }, timeout);
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tembra-test-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path(templ);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace tembra::testing
