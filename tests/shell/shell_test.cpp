/*
 * Tests the Qt shell. Closing the main window hides it, and a second start hands its command line
 * to the running instance, which shows the window again and passes any deep links to its
 * subscriber. Links that come before a subscription are kept, file-open events carrying the
 * program's scheme show the window, and `run_event_loop` refuses to run off the main thread.
 * `main` registers the asset scheme before it builds the one `QApplication` that every test
 * shares. Tests find the main window among the top-level widgets by the object name "main".
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileOpenEvent>
#include <QWidget>

#include <set>
#include <thread>

#include "commands/registry.h"
#include "lib/app_config.h"
#include "lib/setup.h"
#include "shell/asset_scheme.h"
#include "shell/shell_app.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;

// Answers the first top-level widget named "main", or nullptr when there is none.
QWidget* main_window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "main") return w;
    }
    return nullptr;
}

// Collects every "main" window, so a test can tell the one it creates from any others by comparing
// sets taken before and after.
std::set<QWidget*> main_windows() {
    std::set<QWidget*> all;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "main") all.insert(w);
    }
    return all;
}

TEST(Shell, ClosingHidesTheWindowAndASecondStartBringsItBack) {
    testing::TempDir tmp;
    CommandRegistry registry;
    Services state;
    QtShell first(build_app_context(), &registry, &state);
    // On the first start nothing is running, so the call succeeds with false and this shell stays
    // as the instance. The list stands for the command line, with the program name first.
    auto handed = first.hand_over_to_running_instance(tmp.path() / "data", tmp.path(), {"tembra-printer-client"});
    ASSERT_TRUE(handed.ok()) << handed.error();
    ASSERT_FALSE(*handed);
    std::vector<std::string> deep_links;
    first.subscribe_deep_links([&](const std::string& payload) { deep_links.push_back(payload); });
    first.create_main_window();
    QWidget* window = main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Tembra Printer Client");
    EXPECT_EQ(window->size(), QSize(800, 780));
    ASSERT_TRUE(window->isVisible());

    // `close()` may report a refusal or hide the window; either way the window must end up hidden.
    EXPECT_TRUE(window->close() == false || !window->isVisible());
    EXPECT_FALSE(window->isVisible()) << "closing hides";
    EXPECT_EQ(main_window(), window) << "the window is kept, not destroyed";

    QtShell second(build_app_context(), &registry, &state);
    // Over the same data and temporary folders, the second shell finds the first and passes it
    // these arguments. True means the start was handed over.
    auto again = second.hand_over_to_running_instance(tmp.path() / "data", tmp.path(),
                                                      {"tembra-printer-client", "tembraptc://auth/callback", "--x"});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(*again);
    ASSERT_TRUE(testing::spin_until([&] { return window->isVisible(); }, 10s))
        << "the running instance shows its window";
    // The payload is one JSON array of the link arguments only: the program name and "--x" are
    // dropped.
    EXPECT_EQ(deep_links, std::vector<std::string>{R"(["tembraptc://auth/callback"])"});

    // `show_main_window` must also restore a minimized window, not only make it visible.
    window->showMinimized();
    first.show_main_window();
    ASSERT_TRUE(testing::spin_until([&] { return !(window->windowState() & Qt::WindowMinimized); }, 10s));
    // The page's bridge goes with the shell: the page must not outlive it.
    delete window;
}

TEST(Shell, DeepLinksBeforeTheSubscriptionAreKept) {
    CommandRegistry registry;
    Services state;
    QtShell shell(build_app_context(), &registry, &state);
    // The scheme matches in any letter case, and "--flag" is not a link. Both links go into one
    // payload, which is held until a subscriber appears.
    shell.notify_deep_link_arguments({"--flag", "TEMBRAPTC://auth/callback", "tembraptc://other"});
    std::vector<std::string> seen;
    shell.subscribe_deep_links([&](const std::string& payload) { seen.push_back(payload); });
    EXPECT_EQ(seen, std::vector<std::string>{R"(["TEMBRAPTC://auth/callback","tembraptc://other"])"});
}

// As macOS delivers a link of the program's scheme to the running program.
TEST(Shell, FileOpenEventsWithALinkAreDeepLinks) {
    CommandRegistry registry;
    Services state;
    QtShell shell(build_app_context(), &registry, &state);
    shell.install_file_open_handler();
    // Each payload goes to `handle_deep_link`, which decides whether the window is shown.
    shell.subscribe_deep_links([&](const std::string& payload) { handle_deep_link(shell, payload); });
    auto before = main_windows();
    shell.create_main_window();
    QWidget* window = nullptr;
    for (QWidget* w : main_windows()) {
        if (!before.count(w)) window = w;
    }
    ASSERT_NE(window, nullptr);

    struct Case {
        const char* url;
        bool shows;
    };
    // Only the auth/callback link of the program's scheme shows the window, with or without a
    // query and in upper case too. Another host or another scheme leaves the window hidden.
    const Case cases[] = {
        {"tembraptc://auth/callback?code=abc", true},
        {"TEMBRAPTC://auth/callback", true},
        {"tembraptc://other/callback", false},
        {"https://auth/callback", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        window->hide();
        QFileOpenEvent event{QUrl(c.url)};
        QCoreApplication::sendEvent(qApp, &event);
        if (c.shows) {
            EXPECT_TRUE(testing::spin_until([&] { return window->isVisible(); }, 10s));
        } else {
            // No event marks a link being ignored, so the test waits a fixed time before checking
            // that the window stayed hidden.
            testing::spin_for(300ms);
            EXPECT_FALSE(window->isVisible());
        }
    }
    delete window;
}

TEST(Shell, AnEventLoopThatCannotRunIsAFatalError) {
    // The loop runs only on the main thread: elsewhere it does not run at all.
    auto started = std::make_shared<bool>(false);
    std::optional<Result<int>> elsewhere;
    // Off the main thread, `run_event_loop` answers an error instead of running, and its callback
    // must never be called.
    std::thread other([&] { elsewhere.emplace(run_event_loop([started] { *started = true; })); });
    other.join();
    ASSERT_TRUE(elsewhere.has_value());
    ASSERT_FALSE(elsewhere->ok());
    EXPECT_EQ(fatal_run_text(elsewhere->error()),
              "error while running Tembra Printer Client: the event loop could not be started");
    // Gives a callback that had been queued for later the chance to run, so the check below would
    // catch it.
    testing::spin_for(200ms);
    EXPECT_FALSE(*started) << "what waits for the loop ran without it";

    // On the main thread the callback runs once the loop is up. `exit(7)` ends the loop, and 7
    // comes back as the result.
    auto ran = run_event_loop([started] {
        *started = true;
        QCoreApplication::exit(7);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(*ran, 7);
    EXPECT_TRUE(*started);
}

}  // namespace
}  // namespace tembra

int main(int argc, char** argv) {
    // Runs before the `QApplication` is constructed; the order is kept on purpose.
    tembra::register_asset_scheme();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
