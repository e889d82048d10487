// Print pipeline latency: from a print event written to the realtime stream to its job being
// accepted by CUPS (the job id logged after submission) and to its "completed" report reaching
// the service (CUPS completed the job on a socket printer that takes the bytes), with a renderer
// that answers at once; then the CPU that following many jobs at once costs, this process's and
// the scheduler's, while their printer is off. Runs against the fake service and a private CUPS
// scheduler with raw queues (needs cupsd and root, like the CUPS tests).
//
//     pipeline_bench [--quick] [events] [burst] [followed]
//         (defaults: 100 events one after another, a burst of 100, 200 jobs followed at once, each
//         CPU figure over 5 s; --quick: 20, 20 and 50, over 1 s, the run of the tests' script)
// A run that gets no figure says which and ends with status 1.

#include <QCoreApplication>
#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "auth/organizations.h"
#include "auth/storage.h"
#include "common/encoding.h"
#include "common/log.h"
#include "fake_service/fake_printer_api.h"
#include "fake_service/fake_realtime.h"
#include "fake_service/fake_service.h"
#include "jobs/print_service.h"
#include "jobs/render.h"
#include "private_cups.h"

using namespace tembra;
using SteadyClock = std::chrono::steady_clock;

namespace {

class MemorySecretStore : public SecretStore {
public:
    Result<std::optional<std::string>> get() override {
        std::lock_guard lock(mutex_);
        return value_;
    }
    Result<void> set(const std::string& secret) override {
        std::lock_guard lock(mutex_);
        value_ = secret;
        return success();
    }

private:
    std::mutex mutex_;
    std::optional<std::string> value_;
};

// Answers every render request at once with the same receipt-sized raster.
class InstantRenderer : public Shell {
public:
    std::weak_ptr<PrintService> service;
    std::string bitmap_base64 = base64_encode(std::string(72 * 400, '\x0F'));

    void emit_event(const std::string& event, const json& payload) override {
        if (event != "printRender") return;
        if (auto s = service.lock()) {
            deliver_render_result(s->renders(),
                                  RenderRaster{payload.at("jobId").get<std::string>(), bitmap_base64, 576, 400});
        }
    }
    void show_main_window() override {}
    Result<void> open_url(const std::string&) override { return success(); }
    void exit(int) override {}
};

struct Accepted {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
    std::vector<SteadyClock::time_point> at;

    bool wait_for(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return count >= n; });
    }
};

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpu_ms_of_this_process() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// The CPU time (user and system) of the process `pid`, from /proc; negative when unknown.
double cpu_ms_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The scheduler started for `root`: the cupsd whose command line names that folder.
long find_scheduler(const std::filesystem::path& root) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.find("cupsd") != std::string::npos && cmdline.find(root.string()) != std::string::npos) {
            return std::stol(name);
        }
    }
    return -1;
}

void print_quantiles(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("%s: no result\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    auto pick = [&](double q) { return values[std::min(values.size() - 1, std::size_t(q * values.size()))]; };
    std::printf("%s, %zu events one after another: median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, values.size(),
                pick(0.5), pick(0.99), values.back());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (quick) {
        --argc;
        ++argv;
    }
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : quick ? 20 : 100;
    const std::size_t burst = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : quick ? 20 : 100;
    const std::size_t followed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : quick ? 50 : 200;
    const std::chrono::seconds cpu_window(quick ? 1 : 5);

    auto cups = testing::PrivateCups::start();
    if (!cups.ok()) {
        std::fprintf(stderr, "private CUPS scheduler: %s\n", cups.error().c_str());
        return 1;
    }
    testing::CaptureListener printer;
    if (auto added = (*cups)->add_raw_queue("bench", printer.device_uri(), {"-D", "Bench"}); !added.ok()) {
        std::fprintf(stderr, "%s\n", added.error().c_str());
        return 1;
    }
    // A printer that is switched off at first.
    testing::RefusingPort off;
    if (auto added = (*cups)->add_raw_queue("off", off.device_uri(), {"-D", "Off"}); !added.ok()) {
        std::fprintf(stderr, "%s\n", added.error().c_str());
        return 1;
    }

    testing::FakeTembraService fake;
    testing::FakeRealtime realtime(fake);
    testing::FakePrinterApi printer_api(fake);
    printer_api.on_reports("org-1");

    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pipeline-bench-" + uuid_v4());
    auto client = build_account_client();
    auto auth = make_auth_service(dir, fake.base_url(), fake.base_url() + "/api/auth", *client,
                                  std::make_unique<MemorySecretStore>());
    auth->set_signed_in(StoredSession{"tok", UserInfo{"u1", "Bench", "bench@example.test"}});
    if (auto stored = persist_selected_organization(*auth, OrganizationInfo{"org-1", "Bench", "bench"}); !stored.ok()) {
        std::fprintf(stderr, "%s\n", stored.error().c_str());
        return 1;
    }
    const std::string device = get_or_create_device_id(dir);

    InstantRenderer renderer;
    Services state;
    auto print = make_print_service(AppHandle{&renderer, &state}, auth);
    renderer.service = print;
    // The stand-in page listens for render requests from the start, as the real page says once
    // its listener is in place.
    print->renders().set_renderer_ready();

    Accepted accepted;
    add_log_observer([&](LogLevel, const std::string&, const std::string& message) {
        if (message.rfind("[print-jobs] Created print job ", 0) != 0) return;
        std::lock_guard lock(accepted.mutex);
        ++accepted.count;
        accepted.at.push_back(SteadyClock::now());
        accepted.cv.notify_all();
    });

    QCoro::waitFor(print->restart_listener());
    auto stream = realtime.next_connection(std::chrono::seconds(10));
    if (!stream) {
        std::fprintf(stderr, "the listener did not connect\n");
        return 1;
    }
    const std::string channel = "organization:org-1:printer";
    auto event = [&](std::size_t i, const char* printer_name = "Bench") {
        const std::string data = R"({"organizationId":"org-1","orderId":"o-)" + std::to_string(i) +
                                 R"(","targetPrinters":[{"deviceId":")" + device + R"(","name":")" + printer_name +
                                 R"("}]})";
        return testing::sse_event(testing::user_event_json("e-" + std::to_string(i), "print.receipt", channel, data));
    };
    const std::string path = testing::FakePrinterApi::events_path("org-1");

    // One event at a time, each once its paper is confirmed ("received", "printing", "completed").
    std::vector<double> to_cups;
    std::vector<double> to_completed;
    for (std::size_t i = 0; i < events; ++i) {
        const auto start = SteadyClock::now();
        stream->send(event(i));
        if (!fake.wait_requests("POST", path, 3 * (i + 1), std::chrono::seconds(60))) {
            std::fprintf(stderr, "event %zu was not reported completed\n", i);
            return 1;
        }
        const auto completed = SteadyClock::now();
        std::lock_guard lock(accepted.mutex);
        if (accepted.at.size() != i + 1) {
            // Reported, but no job reached CUPS: the report is a failure.
            std::fprintf(stderr, "event %zu was reported without a CUPS job: no result\n", i);
            print_quantiles("event to CUPS job", to_cups);
            return 1;
        }
        to_cups.push_back(ms(accepted.at[i] - start));
        to_completed.push_back(ms(completed - start));
    }
    print_quantiles("event to CUPS job", to_cups);
    print_quantiles("event to \"completed\" reported", to_completed);

    // A burst.
    std::size_t sent = events;
    {
        const auto start = SteadyClock::now();
        std::string all;
        for (std::size_t i = 0; i < burst; ++i) all += event(sent + i);
        stream->send(all);
        if (!accepted.wait_for(sent + burst, std::chrono::seconds(300))) {
            std::fprintf(stderr, "the burst was not drained\n");
            return 1;
        }
        std::printf("burst of %zu events drained in %.1f ms\n", burst, ms(SteadyClock::now() - start));
        if (!fake.wait_requests("POST", path, 3 * (sent + burst), std::chrono::seconds(300))) {
            std::fprintf(stderr, "the burst was not reported completed\n");
            return 1;
        }
        std::printf("burst of %zu events all reported completed in %.1f ms\n", burst, ms(SteadyClock::now() - start));
        sent += burst;
    }

    // Many jobs followed at once: their printer is off, CUPS holds them all. The same window
    // with nothing followed first: the fake service and the idle stream cost something too.
    if (followed > 0) {
        const long scheduler = find_scheduler((*cups)->root());
        const auto kWindow = cpu_window;
        const double seconds = std::chrono::duration<double>(kWindow).count();
        auto measure = [&](double& own, double& scheduler_used) {
            const double own_before = cpu_ms_of_this_process();
            const double scheduler_before = scheduler > 0 ? cpu_ms_of(scheduler) : -1;
            std::this_thread::sleep_for(kWindow);
            own = (cpu_ms_of_this_process() - own_before) / seconds;
            scheduler_used = scheduler > 0 ? (cpu_ms_of(scheduler) - scheduler_before) / seconds : -1;
        };
        double idle_own = 0, idle_scheduler = 0;
        measure(idle_own, idle_scheduler);

        std::string all;
        for (std::size_t i = 0; i < followed; ++i) all += event(sent + i, "Off");
        stream->send(all);
        if (!accepted.wait_for(sent + followed, std::chrono::seconds(300))) {
            std::fprintf(stderr, "the followed jobs did not all reach CUPS\n");
            return 1;
        }
        while (print->pipeline()->follower->followed() < followed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Their "received" and "printing" reports are in (the fake service runs in this process).
        if (!fake.wait_requests("POST", path, 3 * sent + 2 * followed, std::chrono::seconds(60))) {
            std::fprintf(stderr, "the followed jobs' first reports did not arrive\n");
            return 1;
        }
        double own = 0, scheduler_used = 0;
        measure(own, scheduler_used);
        std::printf(
            "following %zu jobs at once: %.1f ms CPU per second in this process, %.1f ms in the scheduler "
            "(following none: %.1f ms and %.1f ms)\n",
            followed, own, scheduler_used, idle_own, idle_scheduler);

        // The printer comes on: every one of them prints and is reported completed.
        const auto start = SteadyClock::now();
        auto on = off.open();
        if (!fake.wait_requests("POST", path, 3 * (sent + followed), std::chrono::seconds(600))) {
            std::fprintf(stderr, "the followed jobs were not all reported\n");
            return 1;
        }
        std::printf("%zu followed jobs printed and reported once their printer came on: %.1f ms\n", followed,
                    ms(SteadyClock::now() - start));
        sent += followed;
    }

    auth->set_signed_out();
    QCoro::waitFor(print->restart_listener());
    // The service ends as the program does at a quit, so the journal's last write is done before
    // its folder goes.
    quit_print_service(print);
    std::error_code removed;
    std::filesystem::remove_all(dir, removed);
    if (removed) std::fprintf(stderr, "the benchmark's folder %s stays: %s\n", dir.c_str(), removed.message().c_str());
    return 0;
}
