/*
 * Runs update_target over a table of rows, each combining an APPIMAGE value, an APPDIR value and a
 * program path that the fixture builds. The result must be the APPIMAGE path only when the row
 * counts it, and the running program otherwise. A row with a `why` must also produce exactly one
 * updater warning that starts with the variable, contains the reason and ends with the path an
 * update would replace. A second call with the same inputs must give the same fallback without
 * warning again.
 */
#include <gtest/gtest.h>

#include "autostart/appimage_mount.h"
#include "lib/setup.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra::testing {
namespace {

namespace fs = std::filesystem;

// An accepted update overwrites its target and restarts into it: an APPIMAGE inherited from
// another AppImage must never be that target.
class UpdateTarget : public ::testing::TestWithParam<AppImageRow> {
protected:
    AppImageMount m;
};

TEST_P(UpdateTarget, AppImageOnlyWhileTheProgramRunsInsideItsMount) {
    const AppImageRow& c = GetParam();
    const std::optional<std::string> value = m.appimage(c.appimage, c.name);
    const std::optional<std::string> appdir = m.appdir_value(c.appdir);
    const fs::path exe = m.exe(c.exe);
    SCOPED_TRACE(trace_of(value, appdir, exe));
    // An absent optional becomes a null pointer, so Unset rows pass no variable at all, while
    // Empty rows pass a real empty string.
    const char* appimage_env = value ? value->c_str() : nullptr;
    const char* appdir_env = appdir ? appdir->c_str() : nullptr;
    LogCapture log;
    // Expected: the APPIMAGE path for rows that count, the program itself for every other row,
    // including those that log nothing.
    EXPECT_EQ(update_target(exe, appimage_env, appdir_env), c.counts ? fs::path(*value) : exe);
    auto warns = log.messages(LogLevel::Warn, "updater");
    // Rows without a reason, such as an unset or empty APPIMAGE, fall back silently: no warning at
    // all is allowed.
    if (!c.why) {
        EXPECT_TRUE(warns.empty()) << warns.front();
        return;
    }
    ASSERT_EQ(warns.size(), 1u);
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the variable's name.
    EXPECT_EQ(warns[0].rfind("[updater] APPIMAGE=", 0), 0u) << warns[0];
    EXPECT_NE(warns[0].find(c.why), std::string::npos) << warns[0];
    EXPECT_TRUE(warns[0].ends_with("; an update replaces " + exe.string())) << warns[0];
    // Said once per process.
    log.clear();
    // The fallback to the program still holds on the repeated call; only the warning is not
    // repeated.
    EXPECT_EQ(update_target(exe, appimage_env, appdir_env), exe);
    EXPECT_TRUE(log.messages(LogLevel::Warn, "updater").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateTarget,
    ::testing::Values(
        AppImageRow{"InsideTheMount", AppImageVar::File, AppDirVar::Mount, Exe::Inside, true, nullptr},
        AppImageRow{"ThroughLinks", AppImageVar::File, AppDirVar::Link, Exe::LinkIn, true, nullptr},
        AppImageRow{"AppDirUnset", AppImageVar::File, AppDirVar::Unset, Exe::Inside, false, "APPDIR is not set"},
        AppImageRow{"AppDirEmptyProgramElsewhere", AppImageVar::File, AppDirVar::Empty, Exe::Elsewhere, false,
                    "APPDIR is not set"},
        AppImageRow{"ProgramElsewhere", AppImageVar::File, AppDirVar::Mount, Exe::Elsewhere, false,
                    "does not lie inside APPDIR"},
        AppImageRow{"ProgramBesideTheMount", AppImageVar::File, AppDirVar::Mount, Exe::Beside, false,
                    "does not lie inside APPDIR"},
        AppImageRow{"ALinkOutOfTheMount", AppImageVar::File, AppDirVar::Mount, Exe::LinkOut, false,
                    "does not lie inside APPDIR"},
        AppImageRow{"AppDirGone", AppImageVar::File, AppDirVar::Gone, Exe::Inside, false, "cannot be resolved"},
        AppImageRow{"AppImageNotUtf8", AppImageVar::NotUtf8Ending, AppDirVar::Mount, Exe::Inside, false,
                    "not valid UTF-8"},
        AppImageRow{"AppImageUnset", AppImageVar::Unset, AppDirVar::Mount, Exe::Inside, false, nullptr},
        AppImageRow{"AppImageEmpty", AppImageVar::Empty, AppDirVar::Mount, Exe::Inside, false, nullptr},
        AppImageRow{"AppImageEmptyAppDirUnset", AppImageVar::Empty, AppDirVar::Unset, Exe::Elsewhere, false, nullptr}),
    RowName{});

}  // namespace
}  // namespace tembra::testing
