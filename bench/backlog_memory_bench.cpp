// Memory of the real program under a backlog: a burst of long receipts written to the realtime
// stream at once, all drawn by the page's rasteriser and printed on a raw queue of a private CUPS
// scheduler. Prints the main process's memory idle, at the backlog's peak and a minute after the
// last job was reported, and the same for the process tree (the program and its web engine
// processes). Runs the program offscreen against the fake service (needs cupsd and root, like
// the CUPS tests). Asserts nothing.
//
//     backlog_memory_bench [receipts] [items] [settle seconds]    (default: 300 600 60)
//
// Memory is the PSS of /proc/PID/smaps_rollup (a process's own pages, shared ones by their
// share); "RSS" is the resident set of the main process alone.

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "program/print_program.h"

using namespace tembra;
using namespace tembra::testing;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The text of a file in /proc; empty when its process is gone (reading then fails midway).
std::string proc_text(const std::string& path) {
    try {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    } catch (const std::exception&) {
        return {};
    }
}

// One field of /proc/PID/smaps_rollup in kB (0 when the process is gone).
long long rollup_kb(int pid, const char* field) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const std::string key = "\n" + std::string(field) + ":";
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size());
}

// The program's descendants (its web engine processes), found through each process's parent.
std::vector<int> descendants(int root) {
    std::vector<std::pair<int, int>> links;  // pid, parent
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        links.emplace_back(std::stoi(name), std::atoi(stat.c_str() + close + 4));  // ") S PPID"
    }
    std::vector<int> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, parent] : links) {
            if (parent == out[i]) out.push_back(pid);
        }
    }
    return out;
}

// The main process's resident memory by kind of mapping, in MB: the main heap ("[heap]"),
// anonymous mappings (the other heaps of the allocator, thread stacks, the web engine's own
// allocators) and mapped files.
std::string resident_kinds(int pid) {
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/smaps");
    double heap = 0, anonymous = 0, files = 0;
    double* kind = &files;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Rss:", 0) == 0) {
            *kind += std::atoll(line.c_str() + 4) / 1024.0;
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
                   line.find(':') > line.find(' ')) {
            // "start-end perms offset dev inode [name]": a new mapping.
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, name;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields >> std::ws, name);
            kind = name == "[heap]" ? &heap : name.empty() ? &anonymous : &files;
        }
    }
    char out[160];
    std::snprintf(out, sizeof out, "heap %.1f MB, anonymous %.1f MB, files %.1f MB", heap, anonymous, files);
    return out;
}

struct Sample {
    double main_pss = 0, main_rss = 0, tree_pss = 0;  // MB
};

Sample sample(int pid) {
    Sample s;
    s.main_pss = rollup_kb(pid, "Pss") / 1024.0;
    s.main_rss = rollup_kb(pid, "Rss") / 1024.0;
    for (int p : descendants(pid)) s.tree_pss += rollup_kb(p, "Pss") / 1024.0;
    return s;
}

void print(const char* what, const Sample& s) {
    std::printf("%-34s main PSS %7.1f MB   main RSS %7.1f MB   tree PSS %7.1f MB\n", what, s.main_pss, s.main_rss,
                s.tree_pss);
}

// A receipt of `items` lines, each one of the test receipt's two lines in turn.
json long_receipt(std::size_t items) {
    json data = receipt_test_payload();
    const json lines = data["items"];
    json all = json::array();
    for (std::size_t i = 0; i < items; ++i) all.push_back(lines[i % lines.size()]);
    data["items"] = std::move(all);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // --quick: a small backlog and a short settling time, enough to show that every step runs.
    const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
    const std::size_t receipts = quick ? 20 : argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    const std::size_t items = quick ? 100 : argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 600;
    const auto settle = std::chrono::seconds(quick ? 5 : argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 60);

    SignedInProgram shop;
    if (auto started = shop.start(); !started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    const int pid = static_cast<int>(shop.program.process().processId());

    // Idle: signed in, connected, nothing printed yet.
    std::this_thread::sleep_for(10s);
    const Sample idle = sample(pid);
    const std::string idle_kinds = resident_kinds(pid);

    json data = long_receipt(items);
    data["organizationId"] = SignedInProgram::kOrganization;
    data["targetPrinters"] = shop.kitchen_targets();
    const auto start = SteadyClock::now();
    for (std::size_t i = 0; i < receipts; ++i) {
        data["orderId"] = "o-" + std::to_string(i);
        shop.publish("e-" + std::to_string(i), "print.receipt", data);
    }
    std::printf("%zu receipts of %zu items (%zu bytes each) written in %.1f s\n", receipts, items, data.dump().size(),
                std::chrono::duration<double>(SteadyClock::now() - start).count());

    // Every job reports "received", "printing" and "completed".
    Sample peak;
    std::size_t printed = 0;
    const auto deadline = SteadyClock::now() + 30min;
    while (!shop.printers.wait_reports(SignedInProgram::kOrganization, 3 * receipts, 200ms)) {
        const Sample now = sample(pid);
        peak.main_pss = std::max(peak.main_pss, now.main_pss);
        peak.main_rss = std::max(peak.main_rss, now.main_rss);
        peak.tree_pss = std::max(peak.tree_pss, now.tree_pss);
        while (shop.kitchen.next_job(0ms)) ++printed;
        if (SteadyClock::now() > deadline) {
            std::fprintf(stderr, "the backlog did not drain: %zu reports\n%s\n",
                         shop.printers.reports(SignedInProgram::kOrganization).size(), shop.program.output().c_str());
            return 1;
        }
    }
    const double drained_after = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const Sample drained = sample(pid);
    std::this_thread::sleep_for(settle);
    while (shop.kitchen.next_job(1s)) ++printed;
    const Sample later = sample(pid);

    std::printf("drained in %.1f s; %zu tickets at the queue\n", drained_after, printed);
    print("idle", idle);
    print("backlog peak", peak);
    print("as the backlog drained", drained);
    std::printf("%-34s", ("after " + std::to_string(settle.count()) + " s more").c_str());
    std::printf(" main PSS %7.1f MB   main RSS %7.1f MB   tree PSS %7.1f MB\n", later.main_pss, later.main_rss,
                later.tree_pss);
    std::printf("main RSS idle: %s\nmain RSS after: %s\n", idle_kinds.c_str(), resident_kinds(pid).c_str());
    std::printf("after the drain / idle: main RSS %.2fx, main PSS %.2fx\n",
                idle.main_rss > 0 ? later.main_rss / idle.main_rss : 0.0,
                idle.main_pss > 0 ? later.main_pss / idle.main_pss : 0.0);
    return 0;
}
