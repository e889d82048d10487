// Print pipeline latency: from a print event written to the realtime stream to its job being
// accepted by CUPS (the job id logged after submission), with a renderer that answers at once.
// Runs against the fake service and a private CUPS scheduler with one raw queue (needs cupsd
// and root, like the CUPS tests).
//
//     pipeline_bench [events] [burst]     (defaults: 300 events one after another, a burst of 100)

#include <QCoreApplication>
#include <QCoroTask>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
using Clock = std::chrono::steady_clock;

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
            deliver_render_result(*s, RenderRaster{payload.at("jobId").get<std::string>(), bitmap_base64, 576, 400});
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
    std::vector<Clock::time_point> at;

    bool wait_for(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return count >= n; });
    }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    const std::size_t burst = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;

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
    ManagedState state;
    auto print = make_print_service(AppHandle{&renderer, &state}, auth);
    renderer.service = print;

    Accepted accepted;
    add_log_observer([&](LogLevel, const std::string&, const std::string& message) {
        if (message.rfind("[print-jobs] Created print job ", 0) != 0) return;
        std::lock_guard lock(accepted.mutex);
        ++accepted.count;
        accepted.at.push_back(Clock::now());
        accepted.cv.notify_all();
    });

    QCoro::waitFor(print->restart_listener());
    auto stream = realtime.next_connection(std::chrono::seconds(10));
    if (!stream) {
        std::fprintf(stderr, "the listener did not connect\n");
        return 1;
    }
    const std::string channel = "organization:org-1:printer";
    auto event = [&](std::size_t i) {
        const std::string data = R"({"organizationId":"org-1","orderId":"o-)" + std::to_string(i) +
                                 R"(","targetPrinters":[{"deviceId":")" + device + R"(","name":"Bench"}]})";
        return testing::sse_event(testing::user_event_json("e-" + std::to_string(i), "print.receipt", channel, data));
    };

    // One event at a time.
    std::vector<double> latencies;
    for (std::size_t i = 0; i < events; ++i) {
        const auto start = Clock::now();
        stream->send(event(i));
        if (!accepted.wait_for(i + 1, std::chrono::seconds(60))) {
            std::fprintf(stderr, "event %zu was not printed\n", i);
            return 1;
        }
        std::lock_guard lock(accepted.mutex);
        latencies.push_back(ms(accepted.at[i] - start));
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        auto pick = [&](double q) {
            return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))];
        };
        std::printf("event to CUPS job, %zu events one after another: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    events, pick(0.5), pick(0.99), latencies.back());
    }

    // A burst.
    const std::size_t before = events;
    const auto start = Clock::now();
    std::string all;
    for (std::size_t i = 0; i < burst; ++i) all += event(before + i);
    stream->send(all);
    if (!accepted.wait_for(before + burst, std::chrono::seconds(300))) {
        std::fprintf(stderr, "the burst was not drained\n");
        return 1;
    }
    std::printf("burst of %zu events drained in %.1f ms\n", burst, ms(Clock::now() - start));

    auth->set_signed_out();
    QCoro::waitFor(print->restart_listener());
    std::filesystem::remove_all(dir);
    return 0;
}
