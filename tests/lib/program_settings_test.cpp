/*
 * Checks that read_program_settings fetches every variable through the lookup it is given, once
 * each, and turns the answers into settings. Each SettingsRow is an environment together with the
 * settings expected from it. The lookup records every name asked and returns nullptr for names the
 * row lacks, which is how an unset variable looks. The rows cover nothing set, empty values,
 * values with odd case and spacing, and bytes that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "lib/program_settings.h"
#include "support/row_name.h"

namespace tembra {
namespace {

using Environment = std::map<std::string, std::string>;

// Expected values follow the environment in declaration order; the last two have defaults, so a
// row that leaves them out expects no realtime URL and the channel "print".
struct SettingsRow {
    const char* name;
    Environment env;
    std::string api_url;
    std::optional<std::string> runtime_dir;
    std::string web_engine_flags;
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    std::optional<std::string> realtime_url = std::nullopt;
    std::string realtime_channel = "print";
};

class ProgramSettingsFromEnvironment : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(ProgramSettingsFromEnvironment, ReadOnceAsEachVariableIsRead) {
    const SettingsRow& c = GetParam();
    std::vector<std::string> asked;
    auto settings = read_program_settings(
        [&](const char* name) -> const char* {
            // The name is recorded before the lookup, so a variable read twice shows up twice and
            // the sorted comparison below fails.
            asked.push_back(name);
            auto it = c.env.find(name);
            // c_str() points into the row's own map, which lives for the whole test.
            return it == c.env.end() ? nullptr : it->second.c_str();
        },
        "https://default.example");
    EXPECT_EQ(settings.api_url, c.api_url);
    EXPECT_EQ(settings.runtime_dir, c.runtime_dir);
    EXPECT_EQ(settings.web_engine_flags, c.web_engine_flags);
    EXPECT_EQ(settings.appimage.appimage, c.appimage);
    EXPECT_EQ(settings.appimage.appdir, c.appdir);
    EXPECT_EQ(settings.realtime.url, c.realtime_url);
    EXPECT_EQ(settings.realtime.channel, c.realtime_channel);
    // Sorting makes the check independent of reading order: only which names were read, and how
    // often, matters.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"API_URL", "APPDIR", "APPIMAGE", "QTWEBENGINE_CHROMIUM_FLAGS",
                                               "REALTIME_API_URL", "REALTIME_CHANNEL", "XDG_RUNTIME_DIR"}))
        << "each variable is read once";
}

// EmptyValuesAreKept shows that an empty value counts as set: API_URL "" replaces the default and
// the optional fields hold "" rather than nullopt. ValuesAsGiven shows that nothing is trimmed or
// lowercased, spaces and capitals included.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProgramSettingsFromEnvironment,
    ::testing::Values(
        SettingsRow{"NothingSet", {}, "https://default.example", std::nullopt, "", std::nullopt, std::nullopt},
        SettingsRow{"EmptyValuesAreKept",
                    {{"API_URL", ""},
                     {"XDG_RUNTIME_DIR", ""},
                     {"QTWEBENGINE_CHROMIUM_FLAGS", ""},
                     {"APPIMAGE", ""},
                     {"APPDIR", ""}},
                    "",
                    "",
                    "",
                    "",
                    ""},
        SettingsRow{"ValuesAsGiven",
                    {{"API_URL", "HTTPS://Pos.Example/x/ "},
                     {"XDG_RUNTIME_DIR", "/run/user/1000"},
                     {"QTWEBENGINE_CHROMIUM_FLAGS", " --disable-gpu  --js-flags=--x "},
                     {"APPIMAGE", "/home/a/Tembra.AppImage"},
                     {"APPDIR", "/tmp/.mount_Tembra"},
                     {"REALTIME_API_URL", "http://127.0.0.1:9/stream"},
                     {"REALTIME_CHANNEL", "kitchen"}},
                    "HTTPS://Pos.Example/x/ ",
                    "/run/user/1000",
                    " --disable-gpu  --js-flags=--x ",
                    "/home/a/Tembra.AppImage",
                    "/tmp/.mount_Tembra",
                    "http://127.0.0.1:9/stream",
                    "kitchen"},
        // An API_URL that is not UTF-8 counts as unset; the other variables are handed on as bytes,
        // for the readers that judge them (the socket folder, the program file) to say why not.
        SettingsRow{"InvalidUtf8",
                    {{"API_URL", "https://pos.example/\xff"},
                     {"XDG_RUNTIME_DIR", "/run/\xfe"},
                     {"APPIMAGE", "/home/\xff.AppImage"}},
                    "https://default.example",
                    "/run/\xfe",
                    "",
                    "/home/\xff.AppImage",
                    std::nullopt}),
    testing::RowName{});

}  // namespace
}  // namespace tembra
