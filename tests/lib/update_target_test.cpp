#include <gtest/gtest.h>

#include "autostart/appimage_mount.h"
#include "lib/setup.h"
#include "support/test_support.h"

namespace tembra::testing {
namespace {

namespace fs = std::filesystem;

// An accepted update overwrites its target and restarts into it: an APPIMAGE inherited from
// another AppImage must never be that target.
TEST(UpdateTarget, AppImageOnlyWhileTheProgramRunsInsideItsMount) {
    AppImageMount m;
    const std::string appimage = (m.dir.path() / "Tembra.AppImage").string();
    const std::string appdir = m.appdir.string();
    struct Case {
        std::optional<std::string> appimage;  // none: unset
        std::optional<std::string> appdir;
        fs::path exe;
        bool counts;
        const char* why;  // the reason a set APPIMAGE is ignored; none: no warning
    };
    const Case cases[] = {
        {appimage, appdir, m.inside, true, nullptr},
        {appimage, m.appdir_link.string(), m.link_in, true, nullptr},
        {appimage, std::nullopt, m.inside, false, "APPDIR is not set"},
        {appimage, "", m.elsewhere, false, "APPDIR is not set"},
        {appimage, appdir, m.elsewhere, false, "does not lie inside APPDIR"},
        {appimage, appdir, m.beside, false, "does not lie inside APPDIR"},
        {appimage, appdir, m.link_out, false, "does not lie inside APPDIR"},
        {appimage, (m.dir.path() / "gone").string(), m.inside, false, "cannot be resolved"},
        {std::string(appimage + "\xff"), appdir, m.inside, false, "not valid UTF-8"},
        {std::nullopt, appdir, m.inside, false, nullptr},
        {"", appdir, m.inside, false, nullptr},
        {"", std::nullopt, m.elsewhere, false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case's APPIMAGE text is its own, so that each case's WARN is a new one.
        std::optional<std::string> value = c.appimage;
        if (value && !value->empty()) *value += "." + std::to_string(++n);
        SCOPED_TRACE((value ? *value : "unset") + " / " + (c.appdir ? *c.appdir : "unset") + " / " + c.exe.string());
        const char* appimage_env = value ? value->c_str() : nullptr;
        const char* appdir_env = c.appdir ? c.appdir->c_str() : nullptr;
        LogCapture log;
        EXPECT_EQ(update_target(c.exe, appimage_env, appdir_env), c.counts ? fs::path(*value) : c.exe);
        auto warns = log.messages(LogLevel::Warn, "updater");
        if (!c.why) {
            EXPECT_TRUE(warns.empty()) << warns.front();
            continue;
        }
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(warns[0].rfind("[updater] APPIMAGE=", 0), 0u) << warns[0];
        EXPECT_NE(warns[0].find(c.why), std::string::npos) << warns[0];
        EXPECT_TRUE(warns[0].ends_with("; an update replaces " + c.exe.string())) << warns[0];
        // Said once per process.
        log.clear();
        EXPECT_EQ(update_target(c.exe, appimage_env, appdir_env), c.exe);
        EXPECT_TRUE(log.messages(LogLevel::Warn, "updater").empty());
    }
}

}  // namespace
}  // namespace tembra::testing
