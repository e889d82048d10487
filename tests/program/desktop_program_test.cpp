#include <gtest/gtest.h>

#include "common/files.h"
#include "program/program_harness.h"

namespace tembra::testing {
namespace {

namespace fs = std::filesystem;

// Offscreen there is no tray host: the program starts anyway, warns, and launch at login is
// switched on at its first start and then by the page's commands.
TEST(DesktopProgram, LaunchAtLoginThroughTheBridgeAndNoTrayHost) {
    ProgramHarness program(ProgramHarness::Env{{"API_URL", ""}, {"APPIMAGE", std::nullopt}});
    program.start();
    ASSERT_TRUE(program.wait_page_ready()) << program.output();

    const std::string out = program.output();
    EXPECT_NE(out.find("[tembra_printer_client_lib::tray][WARN] [tray] No system tray is available; the program runs "
                       "without its tray icon"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[INFO] [auto-start] First launch \u2014 enabling auto-start by default"), std::string::npos)
        << out;

    fs::path entry = program.root() / "home/.config/autostart/biz.marlowix.tembra.desktop";
    auto text = read_file(entry);
    ASSERT_TRUE(text.ok() && *text);
    const std::string exe = fs::canonical(program_path()).string();
    EXPECT_EQ(**text, "[Desktop Entry]\nType=Application\nName=Tembra Printer Client\nExec=" + exe +
                          "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
    EXPECT_TRUE(fs::exists(program.data_dir() / ".auto-start-initialized"));

    struct Step {
        const char* command;
        json args;
        json answer;
    };
    const Step steps[] = {
        {"get_auto_start_enabled", json::object(), {{"ok", true}, {"value", true}}},
        {"set_auto_start", {{"enabled", false}}, {{"ok", true}, {"value", nullptr}}},
        {"get_auto_start_enabled", json::object(), {{"ok", true}, {"value", false}}},
        {"set_auto_start",
         json::object(),
         {{"ok", false},
          {"value",
           "invalid args `enabled` for command `set_auto_start`: command set_auto_start missing required key enabled"}}},
        {"set_auto_start",
         {{"enabled", "yes"}},
         {{"ok", false},
          {"value",
           "invalid args `enabled` for command `set_auto_start`: invalid type: string \"yes\", expected a boolean"}}},
        {"get_auto_start_enabled", json::object(), {{"ok", true}, {"value", false}}},
        {"set_auto_start", {{"enabled", true}}, {{"ok", true}, {"value", nullptr}}},
        {"get_auto_start_enabled", json::object(), {{"ok", true}, {"value", true}}},
    };
    for (const auto& s : steps) {
        auto answer = program.invoke(s.command, s.args);
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, s.answer) << s.command << " " << s.args.dump();
    }

    // The next start finds the sentinel and leaves the user's choice alone.
    ASSERT_TRUE(program.invoke("set_auto_start", {{"enabled", false}}).ok());
    program.stop();
    program.start();
    ASSERT_TRUE(program.wait_page_ready()) << program.output();
    EXPECT_FALSE(fs::exists(entry));
    auto enabled = program.invoke("get_auto_start_enabled");
    ASSERT_TRUE(enabled.ok());
    EXPECT_EQ(*enabled, json({{"ok", true}, {"value", false}}));
}

}  // namespace
}  // namespace tembra::testing
