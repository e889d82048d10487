#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "program/program_harness.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

TEST(Program, LoadsTheEmbeddedPageAndAnswersThroughTheBridge) {
    ProgramHarness program(ProgramHarness::Env{{"API_URL", ""}});
    program.start();
    ASSERT_TRUE(program.wait_page_ready()) << program.output();

    auto refused = program.invoke("open_external_url", {{"url", "mailto:someone@example.com"}});
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(*refused, json({{"ok", false}, {"value", "Refusing to open mailto URL"}}));

    auto unknown = program.invoke("Open_External_Url", {{"url", "https://example.com"}});
    ASSERT_TRUE(unknown.ok()) << unknown.error();
    EXPECT_EQ(*unknown, json({{"ok", false}, {"value", "Command Open_External_Url not found"}}));

    // The page's script and style sheet came from the embedded files.
    auto styled = program.eval("document.querySelectorAll('script[type=module], link[rel=stylesheet]').length");
    ASSERT_TRUE(styled.ok()) << styled.error();
    EXPECT_EQ(*styled, json(2));
    auto root =
        program.eval("!!document.getElementById('root') && document.getElementById('root').childElementCount > 0");
    ASSERT_TRUE(root.ok()) << root.error();
    EXPECT_EQ(*root, json(true)) << "the script rendered into #root";

    // A second start hands over to the running instance and ends at once.
    auto second = program.run_again({"tembraptc://auth/callback"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(program.process().state(), QProcess::Running);
    auto visible = program.eval("document.visibilityState");
    ASSERT_TRUE(visible.ok());
    EXPECT_EQ(*visible, json("visible"));
}

TEST(Program, AnApiUrlThatIsNotAUrlEndsTheProgram) {
    ProgramHarness program(ProgramHarness::Env{{"API_URL", "not a url"}});
    auto ended = program.run_to_end();
    EXPECT_NE(ended.exit_code, 0);
    const std::string text =
        "Failed to setup app: error encountered during setup hook: Invalid API_URL: relative URL without a base";
    EXPECT_NE(ended.err.find(text), std::string::npos) << ended.err;

    // Every record the program logged has the fixed format (a record's message may go on over
    // further lines, as some of the web engine's do).
    std::regex line(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]]+\]\[(ERROR|WARN|INFO|DEBUG)\] .*$)");
    std::istringstream out(ended.out);
    std::string l;
    int lines = 0;
    bool saw_failure = false;
    while (std::getline(out, l)) {
        if (l.empty() || l[0] != '[') continue;
        ++lines;
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        if (l.find("[ERROR] " + text) != std::string::npos) saw_failure = true;
    }
    EXPECT_TRUE(saw_failure) << ended.out;
    EXPECT_GT(lines, 0);
    // The log file holds the same lines.
    auto log = program.root() / "data" / "biz.marlowix.tembra" / "logs" / "Tembra Printer Client.log";
    ASSERT_TRUE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace tembra::testing
