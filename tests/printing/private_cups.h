#pragma once
// A CUPS scheduler private to one test, and a TCP listener that stands in for a network
// printer.
//
//     auto cups = PrivateCups::start();           // fails with a clear text when cupsd is missing
//     ASSERT_TRUE(cups.ok()) << cups.error();
//     CaptureListener printer;
//     ASSERT_TRUE((*cups)->add_raw_queue("kitchen", printer.device_uri(), {"-D", "Kitchen"}).ok());
//     ... print to "kitchen" ...
//     auto bytes = printer.next_job(std::chrono::seconds(30));
//
// The scheduler runs `cupsd -f` with its own configuration, state, spool and logs in a
// temporary folder and listens only on a socket there. While the object lives, CUPS_SERVER
// points libcups (and the CUPS tools it runs) at that socket, HOME points at a folder of its
// own and LPDEST and PRINTER are unset, so no setting of the machine or the user reaches the
// test. libcups remembers its server per thread: starting (and ending) one also forgets the
// server of the calling thread and lets the runtime's blocking pool drop its idle threads, so
// blocking calls never reach the scheduler of an earlier test. Other threads that used libcups
// before keep their server. Only one may live at a time. It needs to run as root (the scheduler's backends run
// as the user lp).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace tembra::testing {

class ChildProcess;

class PrivateCups {
public:
    // Starts the scheduler and waits until it answers on its socket. Fails when cupsd is not
    // installed (the text names the Debian package) or the scheduler does not come up (the
    // text carries its output and error log).
    static Result<std::unique_ptr<PrivateCups>> start();
    ~PrivateCups();
    PrivateCups(const PrivateCups&) = delete;
    PrivateCups& operator=(const PrivateCups&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string socket_path() const;

    // lpadmin -p NAME -v DEVICE_URI -m raw -E, followed by `extra` (for instance -D, -L, -o).
    Result<void> add_raw_queue(const std::string& name, const std::string& device_uri,
                               const std::vector<std::string>& extra = {});
    // Makes NAME the scheduler's default destination (lpadmin -d).
    Result<void> set_default(const std::string& name);
    // Runs a CUPS tool (lpadmin, cupsdisable, cupsenable, lpstat, ...) against this scheduler;
    // fails with its output when it exits with a non-zero status.
    Result<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args);

    // Stops the scheduler (also done on destruction); the environment stays pointed at it, so
    // libcups then finds no scheduler.
    void stop();
    // Starts the stopped scheduler again, on the same socket and with the queues it had.
    Result<void> start_again();
    // Halts the scheduler with SIGSTOP: its socket still takes connections, nothing answers.
    // `thaw` (SIGCONT) lets it go on; stopping ends a frozen scheduler too.
    void freeze();
    void thaw();
    // Kills the scheduler with SIGKILL, as a crash: the backends it ran go on by themselves and
    // nothing is saved. `start_again` brings it back.
    void crash();
    // Stops the scheduler and starts it again with these directives added to its cupsd.conf
    // (none: as started), keeping its queues and jobs.
    Result<void> restart_with(const std::vector<std::string>& directives);

    std::string error_log() const;

private:
    PrivateCups() = default;
    Result<void> prepare();
    Result<void> launch();

    std::filesystem::path root_;
    std::string base_conf_;
    std::unique_ptr<ChildProcess> cupsd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The ways the scheduler stops answering that tests go through: halted (SIGSTOP, its socket
// still takes connections) and gone (stopped), each with how it comes back.
struct SchedulerOutage {
    const char* name;
    void (*take_down)(PrivateCups& cups);
    Result<void> (*bring_back)(PrivateCups& cups);
};
std::vector<SchedulerOutage> scheduler_outages();

// Listens on 127.0.0.1 at a free port; every connection is one job, whose bytes are kept once
// the peer has closed its side.
class CaptureListener {
public:
    CaptureListener();
    // Listens on the given port of 127.0.0.1 instead of a free one.
    explicit CaptureListener(std::uint16_t port);
    ~CaptureListener();
    CaptureListener(const CaptureListener&) = delete;
    CaptureListener& operator=(const CaptureListener&) = delete;

    bool listening() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // "socket://127.0.0.1:PORT"
    std::string device_uri() const;

    // The bytes of the next finished connection, waiting at most `timeout`.
    std::optional<std::string> next_job(std::chrono::milliseconds timeout);
    // Connections finished so far and not yet taken.
    std::size_t pending() const;

    // A slow printer: each connection is read only after this pause (a printer out of paper
    // until a new roll is in).
    void set_job_delay(std::chrono::milliseconds delay) { job_delay_ms_ = delay.count(); }
    // A slow link: at most this many bytes a second are read (0: as fast as they come).
    void set_read_rate(std::size_t bytes_per_second) { read_rate_ = bytes_per_second; }

private:
    void open(std::uint16_t port);
    void serve();
    std::atomic<long long> job_delay_ms_{0};
    std::atomic<std::size_t> read_rate_{0};

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> jobs_;
};

// A port of 127.0.0.1 that refuses every connection, as an address where no printer answers:
// it is bound, so no one else takes it, but nothing listens.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string device_uri() const;
    // A printer starts answering at this address (the port is handed over to it).
    std::unique_ptr<CaptureListener> open();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tembra::testing
