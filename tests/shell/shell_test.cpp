#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "commands/registry.h"
#include "lib/app_config.h"
#include "shell/asset_scheme.h"
#include "shell/shell_app.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;

QWidget* main_window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "main") return w;
    }
    return nullptr;
}

TEST(Shell, ClosingHidesTheWindowAndASecondStartBringsItBack) {
    testing::TempDir tmp;
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    CommandRegistry registry;
    ManagedState state;
    QtShell first(build_app_context(), &registry, &state);
    ASSERT_FALSE(first.hand_over_to_running_instance({"tembra-printer-client"}));
    std::vector<std::string> deep_links;
    first.subscribe_deep_links([&](const std::string& payload) { deep_links.push_back(payload); });
    first.create_main_window();
    QWidget* window = main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Tembra Printer Client");
    EXPECT_EQ(window->size(), QSize(800, 780));
    ASSERT_TRUE(window->isVisible());

    EXPECT_TRUE(window->close() == false || !window->isVisible());
    EXPECT_FALSE(window->isVisible()) << "closing hides";
    EXPECT_EQ(main_window(), window) << "the window is kept, not destroyed";

    QtShell second(build_app_context(), &registry, &state);
    EXPECT_TRUE(second.hand_over_to_running_instance({"tembra-printer-client", "tembraptc://auth/callback", "--x"}));
    ASSERT_TRUE(testing::spin_until([&] { return window->isVisible(); }, 10s)) << "the running instance shows its window";
    EXPECT_EQ(deep_links, std::vector<std::string>{R"(["tembraptc://auth/callback"])"});

    window->showMinimized();
    first.show_main_window();
    ASSERT_TRUE(testing::spin_until([&] { return !(window->windowState() & Qt::WindowMinimized); }, 10s));
}

TEST(Shell, DeepLinksBeforeTheSubscriptionAreKept) {
    CommandRegistry registry;
    ManagedState state;
    QtShell shell(build_app_context(), &registry, &state);
    shell.notify_deep_link_arguments({"--flag", "TEMBRAPTC://auth/callback", "tembraptc://other"});
    std::vector<std::string> seen;
    shell.subscribe_deep_links([&](const std::string& payload) { seen.push_back(payload); });
    EXPECT_EQ(seen, std::vector<std::string>{R"(["TEMBRAPTC://auth/callback","tembraptc://other"])"});
}

}  // namespace
}  // namespace tembra

int main(int argc, char** argv) {
    tembra::register_asset_scheme();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
