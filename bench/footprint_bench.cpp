// Start-up, memory and idle CPU of the real program against the reference (reference_view: a
// Qt window with one web view showing a small page), in one run, on an X display (it runs
// itself under xvfb-run when there is none). Prints its figures; asserts nothing.
//
//     footprint_bench [--runs N] [--idle SECONDS] [--quick]
//
// start-up:  exec to the page's load event (for the program: with window.__TEMBRA_IPC__), the
//            median of N runs (default 5) of each, taken alternately.
// memory:    the PSS of the process tree (the program and its QtWebEngineProcess children,
//            /proc/PID/smaps_rollup, with each process's share), idle (the program signed out), and
//            the program started again signed in to the fake service with the control panel shown.
// idle CPU:  utime+stime of the tree over a window (default 120 s; --quick: 10 s and 3 runs),
//            in % of one core: the program connected to the fake service's stream with the
//            control panel shown, then with its window closed to the tray (WM_DELETE_WINDOW,
//            as a window manager's close button sends it).
// The last lines, starting with "= ", are the table: figure | ours | reference | ratio.
// Needs root and cupsd like the CUPS tests (the control panel lists a private scheduler's queue).
// The engine runs with --disable-gpu, Qt Quick's software renderer and no GLX integration unless
// QT_QUICK_BACKEND or QT_XCB_GL_INTEGRATION is set (set them empty for Qt's defaults).

#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program/print_program.h"

// Xlib's macros clash with Qt's names: its headers come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace tembra;
using namespace tembra::testing;
using namespace std::chrono_literals;

namespace {

// ---- the process tree in /proc ----

std::map<int, int> parents() {
    std::map<int, int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        fields >> state >> ppid;
        out[std::stoi(name)] = ppid;
    }
    return out;
}

std::vector<int> tree(int root) {
    auto up = parents();
    std::vector<int> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, ppid] : up) {
            if (ppid == out[i]) out.push_back(pid);
        }
    }
    return out;
}

// utime + stime in clock ticks.
long long cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

long long pss_kb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::stoll(line.substr(4));
    }
    return 0;
}

// The engine's role of a process ("renderer", "gpu-process", "zygote", ...) from its --type=, or
// "main" for the program's own.
std::string process_role(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg;
    while (std::getline(in, arg, '\0')) {
        if (arg.rfind("--type=", 0) == 0) return arg.substr(7);
    }
    return "main";
}

// The PSS of the tree in MB; prints each process's share after `what`.
double tree_pss_mb(int root, const char* what) {
    long long kb = 0;
    std::string parts;
    for (int pid : tree(root)) {
        const long long own = pss_kb(pid);
        kb += own;
        char part[80];
        std::snprintf(part, sizeof part, "%s%s %.1f", parts.empty() ? "" : ", ", process_role(pid).c_str(),
                      own / 1024.0);
        parts += part;
    }
    std::printf("memory %s: %.1f MB (%s)\n", what, kb / 1024.0, parts.c_str());
    std::fflush(stdout);
    return kb / 1024.0;
}

struct CpuShare {
    double tree = 0;  // % of one core
    double main = 0;
};

CpuShare idle_cpu(int root, std::chrono::seconds window) {
    std::map<int, long long> before;
    for (int pid : tree(root)) before[pid] = cpu_ticks(pid);
    const auto start = std::chrono::steady_clock::now();
    spin_for(window);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    CpuShare share;
    for (int pid : tree(root)) {
        auto was = before.find(pid);
        const double used = (cpu_ticks(pid) - (was == before.end() ? 0 : was->second)) / tick / seconds * 100;
        share.tree += used;
        if (pid == root) share.main = used;
    }
    return share;
}

// ---- the window ----

// Sends the program's top-level window the close request of a window manager's close button.
bool request_close(unsigned long pid) {
    ::Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    Window root = DefaultRootWindow(d), up, *children = nullptr;
    unsigned count = 0;
    bool sent = false;
    if (pid_atom != None && XQueryTree(d, root, &root, &up, &children, &count)) {
        for (unsigned i = 0; i < count && !sent; ++i) {
            Atom type;
            int format;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            XWindowAttributes a{};
            XGetWindowAttributes(d, children[i], &a);
            if (XGetWindowProperty(d, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                                   &data) == Success &&
                data && n == 1 && *reinterpret_cast<unsigned long*>(data) == pid && a.map_state == IsViewable &&
                a.width == 800) {
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = children[i];
                e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
                e.xclient.format = 32;
                e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
                e.xclient.data.l[1] = CurrentTime;
                XSendEvent(d, children[i], False, NoEventMask, &e);
                sent = true;
            }
            if (data) XFree(data);
        }
    }
    if (children) XFree(children);
    XCloseDisplay(d);
    return sent;
}

// ---- the programs ----

std::string reference_path() { return TEMBRA_REFERENCE_PATH; }

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits for the page's load event (and, for the program, its bridge); answers the time of the
// load event's end, in milliseconds since the epoch, from the page's own clock.
std::optional<double> wait_loaded(ProgramHarness& program, bool bridge) {
    // readyState turns "complete" before the load event runs: its end is read once it is there.
    const std::string ready =
        std::string(
            "document.readyState === 'complete' && performance.getEntriesByType('navigation')[0].loadEventEnd > 0") +
        (bridge ? " && typeof window.__TEMBRA_IPC__ === 'object'" : "");
    if (!spin_until(
            [&] {
                auto v = program.eval(ready, 5s);
                return v.ok() && *v == json(true);
            },
            60s)) {
        return std::nullopt;
    }
    auto at = program.eval("performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd");
    if (!at.ok() || !at->is_number()) return std::nullopt;
    return at->get<double>();
}

// Where a start-up went, from the page's navigation timing: the time before the navigation
// started (process, toolkit and engine start, the program's own set-up), the page's document
// and the work until its load event (scripts, styles, first render).
std::string start_up_phases(ProgramHarness& program, double t0) {
    auto v = program.eval(
        "(function () { var n = performance.getEntriesByType('navigation')[0];"
        " return [performance.timeOrigin, n.responseEnd, n.domInteractive, n.domContentLoadedEventEnd,"
        " n.loadEventEnd]; })()");
    if (!v.ok() || !v->is_array() || v->size() != 5) return "";
    const double origin = (*v)[0].get<double>();
    char text[200];
    std::snprintf(text, sizeof text,
                  " (before navigation %.0f ms, document %.0f, to interactive %.0f, to DOMContentLoaded %.0f,"
                  " to load %.0f)",
                  origin - t0, (*v)[1].get<double>(), (*v)[2].get<double>() - (*v)[1].get<double>(),
                  (*v)[3].get<double>() - (*v)[2].get<double>(), (*v)[4].get<double>() - (*v)[3].get<double>());
    return text;
}

const ProgramHarness::Env kWindowed{{"QT_QPA_PLATFORM", "xcb"}};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
    std::string figure;
    double ours, reference;
    const char* format;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int idle_seconds = 120;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            runs = 3;
            idle_seconds = 10;
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--idle" && i + 1 < argc) {
            idle_seconds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--idle SECONDS] [--quick]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("DISPLAY")) {
        // A virtual display of its own.
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x900x24")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    // The harness runs the engine with --disable-gpu; like scripts/run.sh where no GPU works, Qt
    // Quick then draws with its software renderer and Qt loads no GLX integration, for the
    // program and the reference alike (empty values measure Qt's defaults).
    setenv("QT_QUICK_BACKEND", "software", 0);
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    QCoreApplication app(argc, argv);
    const auto window = std::chrono::seconds(idle_seconds);
    std::printf(
        "display %s, --disable-gpu, QT_QUICK_BACKEND=%s, QT_XCB_GL_INTEGRATION=%s, idle window %d s, %d start-up runs\n",
        std::getenv("DISPLAY"), std::getenv("QT_QUICK_BACKEND"), std::getenv("QT_XCB_GL_INTEGRATION"), idle_seconds,
        runs);
    std::fflush(stdout);
    std::vector<Row> rows;

    // Start-up, alternately; the reference's idle memory and CPU after its last run.
    FakeTembraService service;
    ProgramHarness::Env signed_out = kWindowed;
    signed_out["API_URL"] = service.base_url();
    std::vector<double> ours_start, ref_start;
    double ours_idle_mb = 0, ref_idle_mb = 0;
    CpuShare ref_cpu;
    for (int i = 0; i < runs; ++i) {
        for (bool ours : {true, false}) {
            ProgramHarness program(ours ? signed_out : kWindowed);
            if (!ours) program.set_program(reference_path());
            const double t0 = epoch_ms();
            program.start();
            auto loaded = wait_loaded(program, ours);
            if (!loaded) {
                std::fprintf(stderr, "%s: the page did not load\n%s\n", ours ? "program" : "reference",
                             program.output().c_str());
                return 1;
            }
            const double s = (*loaded - t0) / 1000;
            (ours ? ours_start : ref_start).push_back(s);
            std::printf("start-up %s run %d: %.3f s%s\n", ours ? "program  " : "reference", i + 1, s,
                        start_up_phases(program, t0).c_str());
            std::fflush(stdout);
            if (i + 1 == runs) {
                spin_for(5s);
                const int pid = static_cast<int>(program.process().processId());
                (ours ? ours_idle_mb : ref_idle_mb) = tree_pss_mb(pid, ours ? "program idle" : "reference idle");
                if (!ours) ref_cpu = idle_cpu(pid, window);
            }
            program.stop();
        }
    }
    rows.push_back(
        {"start-up, median of " + std::to_string(runs) + " (s)", median(ours_start), median(ref_start), "%.3f"});
    rows.push_back({"memory idle, PSS of the tree (MB)", ours_idle_mb, ref_idle_mb, "%.1f"});
    std::printf("reference idle CPU: %.2f %% (main process %.2f %%)\n", ref_cpu.tree, ref_cpu.main);

    // Signed in, connected, the control panel shown.
    SignedInProgram shop(kWindowed);
    // The control panel follows the selection when the organization is among the user's.
    shop.account.organization_list(json_reply(200, R"([{"id":"org-1","name":"Shop","slug":"shop"}])"));
    if (auto started = shop.start(); !started.ok()) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    // Started again signed in, as a shop's computer starts it at login: the session, the
    // selection and the listener come from storage, and no earlier page lingers in the engine.
    shop.program.stop();
    shop.program.start();
    if (!shop.program.wait_page_ready()) {
        std::fprintf(stderr, "the program did not start again signed in\n%s\n", shop.program.output().c_str());
        return 1;
    }
    const bool panel = spin_until(
        [&] {
            auto v = shop.program.eval("document.body && document.body.innerText.includes('Live')", 5s);
            return v.ok() && *v == json(true);
        },
        60s);
    if (!panel) {
        auto text = shop.program.eval("document.body.innerText");
        std::fprintf(stderr, "the control panel did not show the connection as live; the page shows:\n%s\n",
                     text.ok() ? text->dump().c_str() : text.error().c_str());
        return 1;
    }
    spin_for(5s);
    const int pid = static_cast<int>(shop.program.process().processId());
    const double signed_in_mb = tree_pss_mb(pid, "program signed in");
    rows.push_back({"memory signed in, control panel (MB)", signed_in_mb, ref_idle_mb, "%.1f"});
    const CpuShare shown = idle_cpu(pid, window);
    std::printf("program idle CPU, control panel shown: %.2f %% (main process %.2f %%)\n", shown.tree, shown.main);
    rows.push_back({"idle CPU, control panel shown (% of a core)", shown.tree, ref_cpu.tree, "%.2f"});

    if (!request_close(static_cast<unsigned long>(pid)) || !spin_until(
                                                               [&] {
                                                                   auto v = shop.program.eval(
                                                                       "document.visibilityState", 5s);
                                                                   return v.ok() && *v == json("hidden");
                                                               },
                                                               20s)) {
        std::fprintf(stderr, "the window did not close to the tray\n");
        return 1;
    }
    spin_for(3s);
    const CpuShare hidden = idle_cpu(pid, window);
    std::printf("program idle CPU, closed to the tray: %.2f %% (main process %.2f %%)\n", hidden.tree, hidden.main);
    rows.push_back({"idle CPU, closed to the tray (% of a core)", hidden.tree, ref_cpu.tree, "%.2f"});

    for (const auto& row : rows) {
        std::printf("= %s | ", row.figure.c_str());
        std::printf(row.format, row.ours);
        std::printf(" | ");
        std::printf(row.format, row.reference);
        if (row.reference > 0) std::printf(" | %.2f\n", row.ours / row.reference);
        else std::printf(" | -\n");
    }
    return 0;
}
