/*
 * Tests drive the auto-start module through a temporary home: on macOS it writes a launch agent
 * property list, on Linux a desktop entry, and on Windows every change fails. The Home fixture
 * builds an AutoStartConfig whose home and app-data folders lie inside its own TempDir, so
 * apply_auto_start, is_auto_start_enabled and first_launch_auto_start only touch that folder.
 * Parameterised tables check which bundle paths an XML reader gives back intact, how an Exec line
 * escapes or refuses a path, and when an inherited APPIMAGE counts, using the folders of
 * AppImageMount. The first-launch tests follow the sentinel file across repeated starts, failed
 * writes and the log lines caught by LogCapture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QXmlStreamReader>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "autostart/appimage_mount.h"
#include "autostart/autostart.h"
#include "common/files.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra::testing {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes so line endings and escapes are compared exactly; a file that cannot
// be opened yields an empty string, which then fails the comparison rather than throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps only the permission bits, so a regular file with st_mode 0100644 gives 0644; a failed stat
// gives 0, which matches none of the modes the tests expect.
unsigned mode_of(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Each test makes its own Home, so no two tests share files; config puts home at <tmp>/home and
// app data at <tmp>/data/<id>, and leaves the final AppImage member empty.
struct Home {
    TempDir dir;
    AutoStartConfig config(AutoStartPlatform platform, const std::string& exe) const {
        return AutoStartConfig{
            "biz.marlowix.tembra", exe, dir.path() / "home", dir.path() / "data" / "biz.marlowix.tembra", platform, {}};
    }
};

// The exact bytes expected for the bundle path holding '&', '<' and '>', which appear as entities;
// there is no newline after the closing plist tag, so the byte comparison would catch an added
// one.
const char* kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>Label</key>\n"
    "    <string>biz.marlowix.tembra</string>\n"
    "    <key>ProgramArguments</key>\n"
    "    <array>\n"
    "        <string>/usr/bin/open</string>\n"
    "        <string>/Applications/Print &amp; &lt;Agent&gt;.app</string>\n"
    "    </array>\n"
    "    <key>RunAtLoad</key>\n"
    "    <true/>\n"
    "    <key>KeepAlive</key>\n"
    "    <false/>\n"
    "</dict>\n"
    "</plist>";

TEST(LaunchAgent, WrittenByteForByteWithItsModeAndRemoved) {
    Home home;
    // The executable sits at <bundle>/Contents/MacOS/agent, so the agent starts the bundle through
    // /usr/bin/open rather than running the binary directly.
    auto config = home.config(AutoStartPlatform::MacOs, "/Applications/Print & <Agent>.app/Contents/MacOS/agent");
    EXPECT_FALSE(is_auto_start_enabled(config));
    ASSERT_TRUE(apply_auto_start(config, true).ok());
    fs::path plist = home.dir.path() / "home/Library/LaunchAgents/biz.marlowix.tembra.plist";
    EXPECT_EQ(launch_agent_path(config), plist);
    EXPECT_EQ(slurp(plist), kPlist);
    // 0644: the owner may write, everyone may read.
    EXPECT_EQ(mode_of(plist), 0644u);
    // Checked before writing, after writing and after removal, showing the answer follows the
    // file's presence.
    EXPECT_TRUE(is_auto_start_enabled(config));
    ASSERT_TRUE(apply_auto_start(config, false).ok());
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_FALSE(is_auto_start_enabled(config));
    // Switching off when nothing is there is success.
    EXPECT_TRUE(apply_auto_start(config, false).ok());
}

// The strings of a property list as an XML reader gives them, in order; empty when it cannot
// read the file.
std::vector<std::string> plist_strings(const fs::path& file) {
    // readNext stops at either an Invalid token or the end; readElementText decodes entities, so
    // '&amp;' comes back as '&' and the comparison is against what a reader sees, not the written
    // text.
    QXmlStreamReader xml(QByteArray::fromStdString(slurp(file)));
    std::vector<std::string> strings;
    while (xml.readNext() != QXmlStreamReader::Invalid && !xml.atEnd()) {
        if (xml.isStartElement() && xml.name() == QLatin1String("string")) {
            strings.push_back(xml.readElementText().toStdString());
        }
    }
    // A parse error discards everything read so far, so a file broken halfway cannot pass by
    // matching a prefix.
    if (xml.hasError()) return {};
    return strings;
}

// launchd reads the file as XML: a path is written only when a reader gives it back as it is.
struct BundlePathRow {
    const char* name;
    std::string bundle;
    // false: apply_auto_start must fail with the refusal text and leave no file.
    bool written;
};

class LaunchAgentPath : public ::testing::TestWithParam<BundlePathRow> {};

TEST_P(LaunchAgentPath, IsWrittenOnlyWhenXmlCarriesIt) {
    const BundlePathRow& c = GetParam();
    const std::string refused =
        "The bundle path holds a character that a property list cannot carry, so no launch agent is written";
    Home home;
    // Appending /Contents/MacOS/agent makes the resolved bundle exactly c.bundle, so the third
    // plist string can be compared with the row's value directly.
    auto config = home.config(AutoStartPlatform::MacOs, c.bundle + "/Contents/MacOS/agent");
    auto applied = apply_auto_start(config, true);
    if (!c.written) {
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error(), refused);
        // A refused path must not leave a partial file, and is_auto_start_enabled must agree.
        EXPECT_FALSE(fs::exists(launch_agent_path(config)));
        EXPECT_FALSE(is_auto_start_enabled(config));
        return;
    }
    ASSERT_TRUE(applied.ok()) << applied.error();
    // Three strings in document order: the label, /usr/bin/open and the bundle; tab and line feed
    // are legal in XML text, so those rows must come back unchanged.
    EXPECT_EQ(plist_strings(launch_agent_path(config)),
              (std::vector<std::string>{"biz.marlowix.tembra", "/usr/bin/open", c.bundle}));
}

// Rows split between characters XML 1.0 text carries (tab, line feed, DEL, multi-byte UTF-8) and
// those it cannot (other C0 controls, the two noncharacters), plus a carriage return that a reader
// normalises; RowName{} is passed as the name generator for the instances.
INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchAgentPath,
    ::testing::Values(BundlePathRow{"MarkupCharacters", "/Applications/Print & <Agent>.app", true},
                      BundlePathRow{"Quotes", "/Applications/\"Quoted\" 'Agent'.app", true},
                      BundlePathRow{"ATab", "/Applications/Tab\there.app", true},
                      BundlePathRow{"ALineFeed", "/Applications/Line\nbreak.app", true},
                      BundlePathRow{"Delete", "/Applications/Del\x7f.app", true},
                      BundlePathRow{"NonAscii", "/Applications/Dru\xC3\xA7ker \xE1\x9E\x80 \xF0\x9F\x96\xA8.app", true},
                      BundlePathRow{"ABell", "/Applications/Bell\x07.app", false},
                      BundlePathRow{"AnEscape", "/Applications/Esc\x1b[31m.app", false},
                      BundlePathRow{"AReturn", "/Applications/Return\r.app",
                                    false},  // a reader turns it into a line feed
                      BundlePathRow{"AUnitSeparator", "/Applications/Unit\x1f.app", false},
                      BundlePathRow{"NoncharacterFffe", "/Applications/Non\xEF\xBF\xBE.app", false},   // U+FFFE
                      BundlePathRow{"NoncharacterFfff", "/Applications/Non\xEF\xBF\xBF.app", false}),  // U+FFFF
    RowName{});

TEST(LaunchAgent, ABundlePathThatIsNotUtf8IsWrittenWithTheReplacementCharacter) {
    // A byte that is not UTF-8 becomes the replacement character, which XML carries.
    Home home;
    auto config = home.config(AutoStartPlatform::MacOs, "/Applications/A\xff.app/Contents/MacOS/agent");
    ASSERT_TRUE(apply_auto_start(config, true).ok());
    // Only the bundle string differs from the other rows; the lone 0xFF is written rather than
    // refused, unlike the control characters above.
    EXPECT_EQ(plist_strings(launch_agent_path(config)),
              (std::vector<std::string>{"biz.marlowix.tembra", "/usr/bin/open", "/Applications/A\xEF\xBF\xBD.app"}));
}

// A path with no bundle segment is a dev run: on and off both succeed, neither creates
// home/Library, and each call logs the same Info line, so two calls give two lines.
TEST(LaunchAgent, OutsideABundleNothingIsTouched) {
    Home home;
    auto config = home.config(AutoStartPlatform::MacOs, "/Users/dev/build/agent");
    LogCapture log;
    EXPECT_TRUE(apply_auto_start(config, true).ok());
    EXPECT_TRUE(apply_auto_start(config, false).ok());
    EXPECT_FALSE(fs::exists(home.dir.path() / "home/Library"));
    EXPECT_EQ(log.messages(LogLevel::Info, "autostart"),
              (std::vector<std::string>{"[auto-start] Skipping \u2014 dev mode (no app bundle)",
                                        "[auto-start] Skipping \u2014 dev mode (no app bundle)"}));
    // A file that happens to exist is still reported.
    ASSERT_TRUE(create_dirs(launch_agent_path(config).parent_path()).ok());
    std::ofstream(launch_agent_path(config)) << "x";
    // is_auto_start_enabled reports from the file's presence even in a dev run, where apply would
    // skip.
    EXPECT_TRUE(is_auto_start_enabled(config));
}

// The bundle is cut at the first .app/Contents/MacOS, so
// "/A.app/Contents/MacOS/x/Contents/MacOS/y" gives "/A.app"; a binary under Contents/Resources
// gives no launch path; macOS ignores APPIMAGE; Linux and Windows return the executable unchanged
// when APPIMAGE is unset.
TEST(LaunchPath, BundleCutAndAppImage) {
    struct Case {
        AutoStartPlatform platform;
        const char* exe;
        const char* appimage;  // null: unset
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {AutoStartPlatform::MacOs, "/Applications/Print Agent.app/Contents/MacOS/agent", nullptr,
         "/Applications/Print Agent.app"},
        {AutoStartPlatform::MacOs, "/A.app/Contents/MacOS/x/Contents/MacOS/y", nullptr, "/A.app"},
        {AutoStartPlatform::MacOs, "/Applications/Agent.app/Contents/Resources/agent", nullptr, std::nullopt},
        {AutoStartPlatform::MacOs, "/Applications/Agent.app/Contents/MacOS/agent", "/ignored.AppImage",
         "/Applications/Agent.app"},
        {AutoStartPlatform::Linux, "/usr/bin/tembra-printer-client", nullptr, "/usr/bin/tembra-printer-client"},
        {AutoStartPlatform::Windows, "C:\\Program Files\\agent.exe", nullptr, "C:\\Program Files\\agent.exe"},
    };
    for (const auto& c : cases) {
        // APPIMAGE comes from the row and APPDIR is always null in this table; the folders in the
        // config are never created here.
        AutoStartConfig config{"biz.marlowix.tembra", c.exe, "/home/u", "/home/u/.local/share/x", c.platform, {}};
        // The trace names the executable and APPIMAGE so a failing row can be told apart in the
        // loop.
        EXPECT_EQ(resolve_launch_path(config, c.appimage, nullptr), c.expected)
            << c.exe << " / " << (c.appimage ? c.appimage : "unset");
    }
    // Bytes of the executable's path that are not UTF-8 become the replacement character.
    AutoStartConfig odd{"biz.marlowix.tembra", std::string("/opt/a\xff/bin"), "/h", "/d", AutoStartPlatform::Linux, {}};
    EXPECT_EQ(resolve_launch_path(odd, nullptr, nullptr), "/opt/a\xEF\xBF\xBD/bin");
}

// APPIMAGE is inherited by everything started from inside another AppImage: it names the file
// to start only while the program runs inside APPDIR (real paths, folder by folder).
class AppImageCounts : public ::testing::TestWithParam<AppImageRow> {
protected:
    // gtest builds a new fixture for each row, so every row gets a fresh mount in its own TempDir.
    AppImageMount m;
};

TEST_P(AppImageCounts, OnlyFromInsideItsMount) {
    const AppImageRow& c = GetParam();
    // The row name is the tag, giving each row its own APPIMAGE text; the header ties the warning
    // to that text, so one row's warning cannot hide another's.
    const std::optional<std::string> value = m.appimage(c.appimage, c.name);
    const std::optional<std::string> dir = m.appdir_value(c.appdir);
    const fs::path program = m.exe(c.exe);
    SCOPED_TRACE(trace_of(value, dir, program));
    AutoStartConfig config{"biz.marlowix.tembra",    program, "/home/u", "/home/u/.local/share/x",
                           AutoStartPlatform::Linux, {}};
    LogCapture log;
    // An unset variable becomes nullptr while an empty one is passed as "", so unset and empty are
    // distinct inputs; the table expects the same outcome for both.
    auto launch = resolve_launch_path(config, value ? value->c_str() : nullptr, dir ? dir->c_str() : nullptr);
    // Rows with counts true always set APPIMAGE, so *value is defined; otherwise the launch path
    // falls back to the program as given.
    EXPECT_EQ(launch, c.counts ? *value : program.string());
    auto warns = log.messages(LogLevel::Warn, "autostart");
    if (!c.why) {
        // gtest evaluates the streamed message only on failure, so front() is reached only when
        // warns holds a line.
        EXPECT_TRUE(warns.empty()) << warns.front();
        return;
    }
    ASSERT_EQ(warns.size(), 1u);
    // rfind at position 0 tests for a prefix: it returns 0 only when the line starts with the
    // text.
    EXPECT_EQ(warns[0].rfind("[auto-start] APPIMAGE=", 0), 0u) << warns[0];
    EXPECT_NE(warns[0].find(c.why), std::string::npos) << warns[0];
    // The ending names the program path as given, not its resolved target: for LinkOut it is
    // <mount>/usr/bin/escape, not the elsewhere file.
    EXPECT_TRUE(warns[0].ends_with("; launch at login starts " + program.string())) << warns[0];
    // Said once: the same start asks again without a second line.
    log.clear();
    // Every row with a reason sets APPIMAGE, so value is present; the second identical call must
    // add no warning.
    resolve_launch_path(config, value->c_str(), dir ? dir->c_str() : nullptr);
    EXPECT_TRUE(log.messages(LogLevel::Warn, "autostart").empty());
}

// Link and LinkIn count because the check compares real paths; "mount_abc" begins with "mount_ab"
// only as text; LinkOut resolves outside the mount; an unset or empty APPIMAGE never warns
// whatever APPDIR is.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppImageCounts,
    ::testing::Values(
        AppImageRow{"InsideTheMount", AppImageVar::File, AppDirVar::Mount, Exe::Inside, true, nullptr},
        AppImageRow{"AppDirWithASlash", AppImageVar::File, AppDirVar::MountSlash, Exe::Inside, true, nullptr},
        AppImageRow{"AppDirThroughALink", AppImageVar::File, AppDirVar::Link, Exe::Inside, true, nullptr},
        AppImageRow{"StartedThroughALink", AppImageVar::File, AppDirVar::Mount, Exe::LinkIn, true, nullptr},
        AppImageRow{"AppDirUnset", AppImageVar::File, AppDirVar::Unset, Exe::Inside, false, "APPDIR is not set"},
        AppImageRow{"AppDirEmpty", AppImageVar::File, AppDirVar::Empty, Exe::Inside, false, "APPDIR is not set"},
        AppImageRow{"AppDirUnsetProgramElsewhere", AppImageVar::File, AppDirVar::Unset, Exe::Elsewhere, false,
                    "APPDIR is not set"},
        AppImageRow{"ProgramElsewhere", AppImageVar::File, AppDirVar::Mount, Exe::Elsewhere, false,
                    "does not lie inside APPDIR"},
        AppImageRow{"ProgramBesideTheMount", AppImageVar::File, AppDirVar::Mount, Exe::Beside, false,
                    "does not lie inside APPDIR"},  // a prefix as text only
        AppImageRow{"ALinkOutOfTheMount", AppImageVar::File, AppDirVar::Mount, Exe::LinkOut, false,
                    "does not lie inside APPDIR"},  // inside as written, not really
        AppImageRow{"AppDirIsTheProgram", AppImageVar::File, AppDirVar::TheProgram, Exe::Inside, false,
                    "does not lie inside APPDIR"},  // the program is not inside itself
        AppImageRow{"AppDirGone", AppImageVar::File, AppDirVar::Gone, Exe::Inside, false, "cannot be resolved"},
        AppImageRow{"ProgramMissing", AppImageVar::File, AppDirVar::Mount, Exe::Missing, false, "cannot be resolved"},
        AppImageRow{"AppImageNotUtf8", AppImageVar::NotUtf8Name, AppDirVar::Mount, Exe::Inside, false,
                    "not valid UTF-8"},
        AppImageRow{"AppImageUnset", AppImageVar::Unset, AppDirVar::Mount, Exe::Inside, false, nullptr},
        AppImageRow{"BothUnset", AppImageVar::Unset, AppDirVar::Unset, Exe::Elsewhere, false, nullptr},
        AppImageRow{"AppImageEmpty", AppImageVar::Empty, AppDirVar::Mount, Exe::Inside, false, nullptr},
        AppImageRow{"AppImageEmptyAppDirUnset", AppImageVar::Empty, AppDirVar::Unset, Exe::Elsewhere, false, nullptr}),
    RowName{});

// '&' must be replaced first, else the '&' of a freshly made "&lt;" would become "&amp;lt;"; the
// "&lt;" row shows existing entities are escaped again, and quotes stay because element text does
// not need them escaped.
TEST(XmlEscape, AmpersandFirstQuotesKept) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"<&>", "&lt;&amp;&gt;"},
        {"&lt;", "&amp;lt;"},
        {"say \"hi\" 'x'", "say \"hi\" 'x'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(DesktopEntry, WrittenByteForByteWithItsMode) {
    Home home;
    AppImageMount mount;
    // The executable lies inside the mount and config.appimage names the AppImage file with that
    // mount, so the entry's Exec names the AppImage, quoted because of its space.
    auto config = home.config(AutoStartPlatform::Linux, mount.inside.string());
    config.appimage = {"/opt/App Image/agent.AppImage", mount.appdir.string()};
    ASSERT_TRUE(apply_auto_start(config, true).ok());
    fs::path entry = home.dir.path() / "home/.config/autostart/biz.marlowix.tembra.desktop";
    EXPECT_EQ(autostart_desktop_path(config), entry);
    EXPECT_EQ(slurp(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tembra Printer Client\n"
              "Exec=\"/opt/App Image/agent.AppImage\"\n"
              "X-GNOME-Autostart-enabled=true\n"
              "NoDisplay=true\n");
    // The desktop entry is written 0755, unlike the 0644 launch agent.
    EXPECT_EQ(mode_of(entry), 0755u);
    EXPECT_TRUE(is_auto_start_enabled(config));
    ASSERT_TRUE(apply_auto_start(config, false).ok());
    EXPECT_FALSE(is_auto_start_enabled(config));
}

struct ExecRow {
    const char* name;
    std::string path;
    std::optional<std::string> exec;  // none: refused
};

class DesktopEntryExec : public ::testing::TestWithParam<ExecRow> {};

TEST_P(DesktopEntryExec, EscapesOrRefusesThePath) {
    const ExecRow& c = GetParam();
    // Worked example: '"' becomes '\"' inside quotes, and the file's string escaping doubles that
    // backslash, so the Quotes row expects two backslashes before each quote.
    auto exec = desktop_exec_command(c.path);
    if (c.exec) {
        ASSERT_TRUE(exec.ok()) << c.path;
        EXPECT_EQ(*exec, *c.exec) << c.path;
    } else {
        EXPECT_FALSE(exec.ok()) << c.path;
    }
}

// A percent alone is doubled without quoting, while a space or semicolon forces the quotes; line
// feed, tab, bell and DEL are refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, DesktopEntryExec,
    ::testing::Values(ExecRow{"Plain", "/usr/bin/tembra-printer-client", "/usr/bin/tembra-printer-client"},
                      ExecRow{"ASpace", "/opt/App Image/agent", "\"/opt/App Image/agent\""},
                      // Inside quotes '"', '`', '$' and '\' take a backslash, which the file's string escaping
                      // doubles; '%' is doubled so that it does not start a field code.
                      ExecRow{"Quotes", "/opt/My \"Agent\"/run", "\"/opt/My \\\\\"Agent\\\\\"/run\""},
                      ExecRow{"DollarAndBackticks", "/opt/a$HOME`x`/run", "\"/opt/a\\\\$HOME\\\\`x\\\\`/run\""},
                      ExecRow{"ABackslash", "/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
                      ExecRow{"APercent", "/opt/100%/run", "/opt/100%%/run"},
                      ExecRow{"ASemicolon", "/opt/a;b", "\"/opt/a;b\""},
                      ExecRow{"ALineFeed", "/opt/line\nbreak", std::nullopt},
                      ExecRow{"ATab", "/opt/tab\there", std::nullopt}, ExecRow{"ABell", "/opt/bell\x07", std::nullopt},
                      ExecRow{"Delete", "/opt/del\x7f", std::nullopt}),
    RowName{});

TEST(DesktopEntry, ARefusedPathLeavesNoFileBehind) {
    // A refused path leaves no file behind.
    Home home;
    // APPIMAGE is unset for this scope so the process environment cannot supply a different launch
    // path.
    ScopedEnv appimage("APPIMAGE", std::nullopt);
    // The line feed makes apply_auto_start refuse before writing, so is_auto_start_enabled stays
    // false.
    auto config = home.config(AutoStartPlatform::Linux, "/opt/evil\nExec=/bin/sh");
    auto applied = apply_auto_start(config, true);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), "The launch path holds a control character and cannot be written to a desktop entry");
    EXPECT_FALSE(is_auto_start_enabled(config));
}

// The desktop's own validator reads what is written for awkward paths.
struct AwkwardPathRow {
    const char* name;
    const char* path;
};

class AwkwardPath : public ::testing::TestWithParam<AwkwardPathRow> {};

TEST_P(AwkwardPath, PassesTheDesktopEntryValidator) {
    const char* path = GetParam().path;
    Home home;
    // Builds the content from the path alone and writes it with write_autostart_file at 0644 into
    // the TempDir.
    auto content = autostart_desktop_content(path);
    ASSERT_TRUE(content.ok());
    fs::path file = home.dir.path() / "check.desktop";
    ASSERT_TRUE(write_autostart_file(file, *content, 0644).ok());
    // stderr is merged into the pipe, so any complaint from the validator shows in out.
    std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        EXPECT_EQ(::pclose(p), 0) << path << ": " << out;
    }
    // The validator must both exit 0 and print nothing for the row to pass.
    EXPECT_EQ(out, "") << path;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AwkwardPath,
    ::testing::Values(AwkwardPathRow{"Plain", "/usr/bin/agent"}, AwkwardPathRow{"ASpace", "/opt/App Image/a.AppImage"},
                      AwkwardPathRow{"QuotesDollarBackticksBackslashAndPercent", "/opt/My \"Agent\" $1 `x`/a\\b 100%"}),
    RowName{});

TEST(Windows, EveryChangeFailsAndNothingIsOn) {
    Home home;
    auto config = home.config(AutoStartPlatform::Windows, "C:\\agent.exe");
    // Both switching on and switching off fail with the same text.
    for (bool on : {true, false}) {
        auto applied = apply_auto_start(config, on);
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error(), "Windows registry is not available on this platform");
    }
    EXPECT_FALSE(is_auto_start_enabled(config));
    // No home folder is created by a failed change.
    EXPECT_FALSE(fs::exists(home.dir.path() / "home"));
}

TEST(FirstLaunch, EnablesOnceThenLeavesTheUsersChoice) {
    Home home;
    ScopedEnv appimage("APPIMAGE", std::nullopt);
    auto config = home.config(AutoStartPlatform::Linux, "/usr/bin/tembra-printer-client");
    // The sentinel lives in the app-data folder; its presence, not the entry, marks that the
    // default was applied.
    fs::path sentinel = home.dir.path() / "data/biz.marlowix.tembra/.auto-start-initialized";
    {
        LogCapture log;
        // First call: logs one line, enables, and writes an empty sentinel.
        first_launch_auto_start(config);
        EXPECT_EQ(log.messages(std::nullopt, "autostart"),
                  (std::vector<std::string>{"[auto-start] First launch \u2014 enabling auto-start by default"}));
    }
    EXPECT_TRUE(is_auto_start_enabled(config));
    ASSERT_TRUE(fs::exists(sentinel));
    EXPECT_EQ(fs::file_size(sentinel), 0u);
    // The user switches it off; later starts leave it off and log nothing.
    ASSERT_TRUE(apply_auto_start(config, false).ok());
    {
        LogCapture log;
        // The sentinel already exists, so the user's off stays off and nothing is logged.
        first_launch_auto_start(config);
        EXPECT_TRUE(log.messages(std::nullopt, "autostart").empty());
    }
    EXPECT_FALSE(is_auto_start_enabled(config));
    EXPECT_TRUE(fs::exists(sentinel)) << "switching off keeps the sentinel";
    // Deleting the sentinel applies the default again.
    fs::remove(sentinel);
    // With the sentinel gone the default is applied again.
    first_launch_auto_start(config);
    EXPECT_TRUE(is_auto_start_enabled(config));
}

// Started from inside another AppImage: its APPIMAGE is inherited, APPDIR is not this
// program's. The entry starts the program's own file, and one WARN says why, although the
// first-launch step and the switch in the control panel ask again.
TEST(FirstLaunch, AnInheritedAppImageIsNotWhatStartsAtLogin) {
    Home home;
    AppImageMount other;
    const std::string foreign = (other.dir.path() / "Other App.AppImage").string();
    // The program is the elsewhere file, outside the other mount that APPDIR names, so the
    // inherited APPIMAGE is rejected and Exec is the bare path, unquoted since it holds no space.
    auto config = home.config(AutoStartPlatform::Linux, other.elsewhere.string());
    config.appimage = {foreign, other.appdir.string()};
    LogCapture log;
    first_launch_auto_start(config);
    ASSERT_TRUE(apply_auto_start(config, true).ok());
    EXPECT_EQ(slurp(autostart_desktop_path(config)),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tembra Printer Client\n"
              "Exec=" +
                  other.elsewhere.string() +
                  "\n"
                  "X-GNOME-Autostart-enabled=true\n"
                  "NoDisplay=true\n");
    // Exactly one WARN line, although first_launch_auto_start and apply_auto_start both resolve
    // the launch path.
    EXPECT_EQ(
        log.messages(LogLevel::Warn, "autostart"),
        (std::vector<std::string>{"[auto-start] APPIMAGE=" + foreign + " is not this program's file: the executable " +
                                  other.elsewhere.string() + " does not lie inside APPDIR " + other.appdir.string() +
                                  "; launch at login starts " + other.elsewhere.string()}));
}

TEST(FirstLaunch, DevRunWritesNoSentinel) {
    Home home;
    auto config = home.config(AutoStartPlatform::MacOs, "/Users/dev/build/agent");
    LogCapture log;
    // A dev run skips the step without a sentinel, so a later start from a bundle still gets the
    // default.
    first_launch_auto_start(config);
    EXPECT_EQ(log.messages(std::nullopt, "autostart"),
              (std::vector<std::string>{"[auto-start] Skipping init \u2014 dev mode (no app bundle)"}));
    EXPECT_FALSE(fs::exists(auto_start_sentinel_path(config)));
}

TEST(FirstLaunch, AFailedWriteWarnsAtEveryStartUntilItWorks) {
    Home home;
    auto config = home.config(AutoStartPlatform::MacOs, "/Applications/Agent.app/Contents/MacOS/agent");
    // "Library" is a file, so the LaunchAgents folder cannot be made.
    ASSERT_TRUE(create_dirs(home.dir.path() / "home").ok());
    // With "Library" a plain file, creating the LaunchAgents folder fails on every start.
    std::ofstream(home.dir.path() / "home/Library") << "not a folder";
    for (int start = 0; start < 2; ++start) {
        LogCapture log;
        first_launch_auto_start(config);
        auto warns = log.messages(LogLevel::Warn, "autostart");
        // Each start warns once with the OS error, and with no sentinel written the next start
        // retries.
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(warns[0].rfind("[auto-start] Failed to enable on first launch: ", 0), 0u) << warns[0];
        EXPECT_NE(warns[0].find("(os error "), std::string::npos) << warns[0];
    }
    EXPECT_FALSE(fs::exists(auto_start_sentinel_path(config)));
    fs::remove(home.dir.path() / "home/Library");
    // Once the blocking file is gone, the next start enables and only then writes the sentinel.
    first_launch_auto_start(config);
    EXPECT_TRUE(is_auto_start_enabled(config));
    EXPECT_TRUE(fs::exists(auto_start_sentinel_path(config)));
}

TEST(FirstLaunch, ASentinelThatCannotBeWrittenIsWarnedAbout) {
    Home home;
    ScopedEnv appimage("APPIMAGE", std::nullopt);
    auto config = home.config(AutoStartPlatform::Linux, "/usr/bin/tembra-printer-client");
    // The sentinel's name is a link into a folder that does not exist: the write fails.
    ASSERT_TRUE(create_dirs(config.app_data_dir).ok());
    // A dangling link: writing follows it into the missing folder and fails with ENOENT, errno 2.
    fs::create_symlink(config.app_data_dir / "missing" / "sentinel", auto_start_sentinel_path(config));
    LogCapture log;
    first_launch_auto_start(config);
    EXPECT_EQ(log.messages(LogLevel::Warn, "autostart"),
              (std::vector<std::string>{
                  "[auto-start] Failed to write sentinel file: No such file or directory (os error 2)"}));
    // The failed sentinel write only warns; the auto-start already enabled stays on.
    EXPECT_TRUE(is_auto_start_enabled(config));

    // A data folder that cannot be made ends the step silently, without a sentinel.
    fs::remove_all(config.app_data_dir);
    // A plain file where the data folder should be makes the folder's creation fail.
    std::ofstream(config.app_data_dir) << "a file";
    log.clear();
    first_launch_auto_start(config);
    EXPECT_TRUE(log.messages(LogLevel::Warn, "autostart").empty());
    // Nothing replaced the file with a folder, and no warning was logged.
    EXPECT_FALSE(fs::is_directory(config.app_data_dir));
}

}  // namespace
}  // namespace tembra::testing
