// Print latency through the real program: from a receipt's print event written to the realtime
// stream to its job accepted by CUPS (and to its bytes at the raw queue), with the page's own rasteriser drawing every
// receipt, and the rasteriser's share of it (the User Timing entries the page leaves for each
// render). Runs the program offscreen against the fake service and a private CUPS scheduler
// (needs cupsd and root, like the CUPS tests).
//
//     program_pipeline_bench [receipts]     (default: 300, one after another)

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "program/print_program.h"

using namespace tembra;
using namespace tembra::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    auto pick = [&](double q) { return values[std::min(values.size() - 1, std::size_t(q * values.size()))]; };
    std::printf("%s (%zu): median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, values.size(), pick(0.5), pick(0.99),
                values.back());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::size_t receipts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;

    SignedInProgram shop;
    if (auto started = shop.start(); !started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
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

    std::vector<double> accepted, delivered;
    for (std::size_t i = 0; i < receipts; ++i) {
        json data = receipt_test_payload();
        data["organizationId"] = SignedInProgram::kOrganization;
        data["orderId"] = "o-" + std::to_string(i);
        data["targetPrinters"] = shop.kitchen_targets();
        const auto start = Clock::now();
        shop.publish("e-" + std::to_string(i), "print.receipt", data);
        // "completed" is reported as soon as CUPS has accepted the job (received, printing, completed).
        if (!shop.printers.wait_reports(SignedInProgram::kOrganization, 3 * (i + 1), std::chrono::seconds(60))) {
            std::fprintf(stderr, "receipt %zu was not reported\n%s\n", i, shop.program.output().c_str());
            return 1;
        }
        accepted.push_back(ms(Clock::now() - start));
        if (!shop.kitchen.next_job(std::chrono::seconds(60))) {
            std::fprintf(stderr, "receipt %zu was not printed\n%s\n", i, shop.program.output().c_str());
            return 1;
        }
        delivered.push_back(ms(Clock::now() - start));
    }
    report("print event to its job accepted by CUPS (the completed report)", accepted);
    report("print event to its bytes at the raw queue", delivered);

    auto renders = shop.program.eval("window.__benchRenders");
    if (renders.ok() && renders->is_array()) {
        report("the page's render of each receipt (check, layout, draw, read back, encode)",
               renders->get<std::vector<double>>());
    }
    return 0;
}
