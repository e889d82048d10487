// The tray of the real program on a virtual display with a real tray host (trayer): the icon
// is embedded, a left click brings the hidden window forward without opening the menu, a right
// click opens the menu, and screenshots are saved beside the test's output.

#include <gtest/gtest.h>

#include <QProcess>

#include <cstdlib>
#include <functional>
#include <optional>

#include "program/program_harness.h"

// Xlib's macros (Bool, Status, None) clash with Qt's names: its headers come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

class Display11 {
public:
    Display11() : d_(XOpenDisplay(nullptr)) {
        // Windows come and go while the tree is walked: a vanished one is simply skipped.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~Display11() {
        if (d_) XCloseDisplay(d_);
    }
    ::Display* get() const { return d_; }

    std::optional<unsigned long> pid_of(Window w) const {
        Atom atom = XInternAtom(d_, "_NET_WM_PID", True);
        if (atom == None) return std::nullopt;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<unsigned long> pid;
        if (XGetWindowProperty(d_, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data && count == 1) {
            pid = *reinterpret_cast<unsigned long*>(data);
        }
        if (data) XFree(data);
        return pid;
    }

    // Every window under `w`, with its parent, depth first.
    void walk(Window w, Window parent, const std::function<void(Window, Window)>& visit) const {
        visit(w, parent);
        Window root, up, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, w, &root, &up, &children, &n)) return;
        for (unsigned i = 0; i < n; ++i) walk(children[i], w, visit);
        if (children) XFree(children);
    }

    XWindowAttributes attributes(Window w) const {
        XWindowAttributes a{};
        XGetWindowAttributes(d_, w, &a);
        return a;
    }

    // The program's windows: the main window (top level, 800 wide), the tray icon (embedded
    // under another client's window) and its open popups (override-redirect, mapped).
    struct Found {
        Window main = 0;
        Window icon = 0;
        int popups = 0;
    };
    Found find(unsigned long pid) const {
        XSync(d_, False);
        Found f;
        Window root = DefaultRootWindow(d_);
        walk(root, 0, [&](Window w, Window parent) {
            if (pid_of(w) != pid) return;
            XWindowAttributes a = attributes(w);
            if (parent == root && a.width == 800) f.main = w;
            else if (parent != root && parent != 0 && !f.icon) f.icon = w;
            if (parent == root && a.override_redirect && a.map_state == IsViewable && a.width > 20) ++f.popups;
        });
        return f;
    }

    bool viewable(Window w) const { return attributes(w).map_state == IsViewable; }

    // A mapped top-level window of the program with that title.
    Window titled(unsigned long pid, const std::string& title) const {
        XSync(d_, False);
        Window found = 0;
        Window root = DefaultRootWindow(d_);
        walk(root, 0, [&](Window w, Window parent) {
            if (parent != root || found || pid_of(w) != pid || !viewable(w)) return;
            char* name = nullptr;
            if (XFetchName(d_, w, &name) && name) {
                if (title == name) found = w;
                XFree(name);
            }
        });
        return found;
    }

    // The window's centre in root coordinates.
    std::pair<int, int> centre(Window w) const {
        XWindowAttributes a = attributes(w);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), a.width / 2, a.height / 2, &x, &y, &child);
        return {x, y};
    }

    // Asks the window to close, as a window manager's close button does.
    void request_close(Window w) const {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &e);
        XFlush(d_);
    }

private:
    ::Display* d_;
};

void run_tool(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string screenshot(const std::string& name) {
    std::string path = std::string(TEMBRA_TEST_OUTPUT_DIR) + "/" + name;
    std::system(("import -window root '" + path + "'").c_str());
    std::printf("screenshot: %s\n", path.c_str());
    return path;
}

TEST(TrayProgram, TheIconBringsTheWindowForwardAndOpensTheMenu) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    Display11 x;
    ASSERT_NE(x.get(), nullptr);

    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                            "--transparent", "false", "--tint", "0x404040"});
    ASSERT_TRUE(trayer.waitForStarted(5000));

    ProgramHarness program(ProgramHarness::Env{{"API_URL", ""}, {"QT_QPA_PLATFORM", "xcb"}});
    program.start();
    ASSERT_TRUE(program.wait_page_ready()) << program.output();
    const auto pid = static_cast<unsigned long>(program.process().processId());

    Display11::Found found;
    ASSERT_TRUE(spin_until(
        [&] {
            found = x.find(pid);
            return found.main && found.icon && x.viewable(found.icon);
        },
        20s))
        << "the tray host embeds the icon";
    EXPECT_EQ(program.output().find("No system tray is available"), std::string::npos);

    // Close the window: it hides, the program and its icon stay.
    x.request_close(found.main);
    ASSERT_TRUE(spin_until([&] { return !x.viewable(found.main); }));
    auto hidden = program.eval("document.visibilityState");
    ASSERT_TRUE(hidden.ok());
    EXPECT_EQ(*hidden, json("hidden"));
    EXPECT_EQ(program.process().state(), QProcess::Running);

    // A left click on the icon brings the window back, without opening the menu.
    auto [ix, iy] = x.centre(found.icon);
    run_tool("xdotool mousemove " + std::to_string(ix) + " " + std::to_string(iy) + " click 1");
    ASSERT_TRUE(spin_until([&] { return x.viewable(found.main); })) << program.output();
    ASSERT_TRUE(spin_until([&] {
        auto v = program.eval("document.visibilityState");
        return v.ok() && *v == json("visible");
    }));
    spin_for(500ms);
    EXPECT_EQ(x.find(pid).popups, 0) << "a left click does not open the menu";
    screenshot("tray_program_test-window.png");

    // A right click opens the menu.
    run_tool("xdotool mousemove " + std::to_string(ix) + " " + std::to_string(iy) + " click 3");
    ASSERT_TRUE(spin_until([&] { return x.find(pid).popups == 1; })) << "the menu opens";
    spin_for(300ms);
    screenshot("tray_program_test-menu.png");

    // "About" (the fourth item) shows its dialog without holding the menu's handler.
    run_tool("xdotool key Down Down Down Down Return");
    Window about = 0;
    ASSERT_TRUE(spin_until([&] { return (about = x.titled(pid, "About")) != 0; })) << "the About dialog";
    spin_for(300ms);
    screenshot("tray_program_test-about.png");
    x.request_close(about);
    ASSERT_TRUE(spin_until([&] { return x.titled(pid, "About") == 0; }));

    // "Exit" (the last item) ends the program with status 0.
    run_tool("xdotool mousemove " + std::to_string(ix) + " " + std::to_string(iy) + " click 3");
    ASSERT_TRUE(spin_until([&] { return x.find(pid).popups == 1; }));
    run_tool("xdotool key Up Return");
    ASSERT_TRUE(program.process().waitForFinished(20000)) << "Exit ends the program";
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0);

    program.stop();
    trayer.terminate();
    trayer.waitForFinished(5000);
}

}  // namespace
}  // namespace tembra::testing
