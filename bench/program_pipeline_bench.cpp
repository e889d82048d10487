// Print latency through the real program, with the page's own rasteriser drawing every receipt:
// from a receipt's print event written to the realtime stream to CUPS accepting its job (the
// document arriving in the scheduler's spool), to the last byte of the ticket at the printer (the
// raw queue's socket printer seeing the end of the job), and to its "completed" report reaching
// the service; and the rasteriser's share (the User Timing entries the page leaves for each
// render). Runs the program offscreen against the fake service and a private CUPS scheduler
// (needs cupsd and root, like the CUPS tests).
//
//     program_pipeline_bench [--quick] [receipts]     (default: 300 one after another; --quick: 20)
// A run that gets no figure says which and ends with status 1.

#include <QCoreApplication>

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program/print_program.h"

using namespace tembra;
using namespace tembra::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("%s: no result\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    auto pick = [&](double q) { return values[std::min(values.size() - 1, std::size_t(q * values.size()))]; };
    std::printf("%s (%zu): median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, values.size(), pick(0.5), pick(0.99),
                values.back());
}

// Moments that a thread of its own notes, one per job, in order.
class Moments {
public:
    void note() {
        std::lock_guard lock(mutex_);
        at_.push_back(SteadyClock::now());
        changed_.notify_all();
    }
    // The `n`th moment (from 0), once there is one.
    std::optional<SteadyClock::time_point> wait(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return at_.size() > n; })) return std::nullopt;
        return at_[n];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SteadyClock::time_point> at_;
};

// The moment CUPS accepts each job: the scheduler moves the job's document into its spool folder
// as d<job>-<file> once the request that carries it has arrived.
class SpoolWatch {
public:
    explicit SpoolWatch(const std::filesystem::path& spool) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0 || inotify_add_watch(fd_, spool.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~SpoolWatch() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool watching() const { return thread_.joinable(); }
    Moments accepted;

private:
    void run() {
        alignas(inotify_event) char buffer[4096];
        std::vector<std::string> seen;
        while (!stopping_) {
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0 || event->name[0] != 'd') continue;
                const std::string name = event->name;
                if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
                seen.push_back(name);
                accepted.note();
            }
        }
    }
    int fd_ = -1;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (quick) {
        --argc;
        ++argv;
    }
    const std::size_t receipts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : quick ? 20 : 300;

    SignedInProgram shop;
    if (auto started = shop.start(); !started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    SpoolWatch spool(shop.cups->root() / "spool");
    if (!spool.watching()) {
        std::fprintf(stderr, "cannot watch the scheduler's spool folder\n");
        return 1;
    }
    // The end of each job at the printer, as it comes.
    Moments at_printer;
    std::atomic<bool> stopping = false;
    std::thread printer([&] {
        while (!stopping) {
            if (shop.kitchen.next_job(std::chrono::milliseconds(100))) at_printer.note();
        }
    });
    struct Join {
        std::atomic<bool>& stopping;
        std::thread& thread;
        ~Join() {
            stopping = true;
            thread.join();
        }
    } join{stopping, printer};

    // Collects the duration of every render the page answers.
    auto observing = shop.program.eval(
        "window.__benchRenders = [];"
        "new PerformanceObserver(function (list) {"
        "  list.getEntries().forEach(function (e) { if (e.name === 'tembra:render') window.__benchRenders.push(e.duration); });"
        "}).observe({entryTypes: ['measure']}); true");
    if (!observing.ok()) {
        std::fprintf(stderr, "%s\n", observing.error().c_str());
        return 1;
    }

    const char* kAccepted = "print event to its job accepted by CUPS";
    const char* kPrinted = "print event to the last byte at the printer";
    const char* kCompleted = "print event to its \"completed\" report";
    std::vector<double> accepted, printed, completed;
    auto figures = [&] {
        report(kAccepted, accepted);
        report(kPrinted, printed);
        report(kCompleted, completed);
    };
    constexpr auto kLimit = std::chrono::seconds(60);
    for (std::size_t i = 0; i < receipts; ++i) {
        json data = receipt_test_payload();
        data["organizationId"] = SignedInProgram::kOrganization;
        data["orderId"] = "o-" + std::to_string(i);
        data["targetPrinters"] = shop.kitchen_targets();
        const auto start = SteadyClock::now();
        shop.publish("e-" + std::to_string(i), "print.receipt", data);
        // Received, printing, and completed or failed.
        const bool reported = shop.printers.wait_reports(SignedInProgram::kOrganization, 3 * (i + 1), kLimit);
        const auto reported_at = SteadyClock::now();
        auto in_cups = spool.accepted.wait(i, reported ? std::chrono::seconds(1) : kLimit);
        auto at_end = at_printer.wait(i, reported ? std::chrono::seconds(1) : kLimit);
        const auto last = shop.printers.reports(SignedInProgram::kOrganization);
        const bool completed_report =
            reported && !last.empty() && last.back().find("\"completed\"") != std::string::npos;
        if (!completed_report || !in_cups || !at_end) {
            std::fprintf(
                stderr, "receipt %zu:%s%s%s; no result from it on\n%s\n", i,
                reported ? (completed_report ? "" : " reported otherwise than \"completed\"") : " not reported",
                in_cups ? "" : ", not accepted by CUPS", at_end ? "" : ", not at the printer",
                shop.program.output().c_str());
            figures();
            return 1;
        }
        accepted.push_back(ms(*in_cups - start));
        printed.push_back(ms(*at_end - start));
        completed.push_back(ms(reported_at - start));
    }
    figures();

    auto renders = shop.program.eval("window.__benchRenders");
    if (renders.ok() && renders->is_array()) {
        report("the page's render of each receipt (check, layout, draw, read back, encode)",
               renders->get<std::vector<double>>());
    }
    return 0;
}
