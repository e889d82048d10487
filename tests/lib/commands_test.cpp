/*
 * Drives commands through a registry the way the page would: each test builds a Call from a name
 * and JSON arguments, hands it to dispatch_call and spins until the reply callback has filled an
 * answer, which text() flattens to "ok <json>" or "err <message>" for comparison. The fixture
 * registers the core commands plus two of its own, a main-thread command that needs the autoStart
 * service and a task command with a coroutine body, so both dispatch paths can be seen, along with
 * the order in which service and argument checks fail. A recording shell stands in for the desktop
 * side and keeps every URL it is asked to open.
 */
#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "commands/core_commands.h"
#include "commands/registry.h"
#include "support/test_support.h"

namespace tembra {
namespace {

// open_url is the only method with an effect: it records every URL it gets, even when fail is set,
// so a test can tell a URL refused before the shell (nothing recorded) from one the browser failed
// to open (recorded, then an error).
class RecordingShell : public Shell {
public:
    void emit_event(const std::string&, const json&) override {}
    void show_main_window() override {}
    Result<void> open_url(const std::string& url) override {
        opened.push_back(url);
        if (fail) return make_error("no browser");
        return success();
    }
    void exit(int) override {}
    std::vector<std::string> opened;
    bool fail = false;
};

class Commands : public ::testing::Test {
protected:
    Commands() {
        register_core_commands(registry);
        registry.add({"needs_service",
                      RunsOn::MainThread,
                      [](Call& call) -> CommandAnswer {
                          // The service is fetched before the argument is read, so with both
                          // missing the service error is the one answered.
                          auto svc = call.auto_start();
                          if (!svc) return std::move(svc).take_error();
                          auto flag = call.bool_arg("enabled");
                          if (!flag) return std::move(flag).take_error();
                          return answer_json(json(*flag));
                      },
                      {}});
        // Registered with RunsOn::Task and the coroutine in the fourth slot instead of a handler
        // in the third; Call is taken by value, so the coroutine frame keeps its own copy across
        // suspension.
        registry.add({"slow_task", RunsOn::Task, {}, [](Call call) -> QCoro::Task<CommandAnswer> {
                          auto text = call.string_arg("value");
                          if (!text) co_return std::move(text).take_error();
                          co_return answer_json(json(*text + "!"));
                      }});
    }

    // Turns the callback into a return value: the answer may come at once or later from the
    // runtime, so it spins until answer is set, and if none came the result is "err no answer".
    CommandAnswer call(const std::string& name, json args) {
        std::optional<CommandAnswer> answer;
        dispatch_call(registry, Call(name, std::move(args), AppHandle{&shell, &state}),
                      [&](CommandAnswer a) { answer = std::move(a); });
        testing::spin_until([&] { return answer.has_value(); });
        return answer ? *answer : make_error("no answer");
    }

    // A success whose JSON is null becomes "ok null"; a failure keeps its message after "err ".
    static std::string text(const CommandAnswer& a) { return a.ok() ? "ok " + a.value() : "err " + a.error(); }

    RecordingShell shell;
    Services state;
    CommandRegistry registry;
};

// Each accepted URL reaches the shell once, rewritten: scheme and host lowercased, an empty path
// turned into "/", and characters a strict reader rejects percent-encoded. Other schemes and
// relative input are refused before the shell is called.
TEST_F(Commands, OpenExternalUrlOpensOnlyWebUrlsInNormalizedForm) {
    struct Case {
        const char* url;
        const char* want;
        const char* opened;
    };
    for (const Case& c : {
             Case{"https://Example.COM/Path?q", "ok null", "https://example.com/Path?q"},
             Case{"HTTP://example.com", "ok null", "http://example.com/"},
             // Valid in the URL Standard, handed on in the form a strict RFC 3986 reader takes.
             Case{"https://example.com/a|b?c^d|#e|", "ok null", "https://example.com/a%7Cb?c%5Ed%7C#e%7C"},
             Case{"mailto:a@example.com", "err Refusing to open mailto URL", nullptr},
             Case{"file:///etc/passwd", "err Refusing to open file URL", nullptr},
             Case{"relative/path", "err Invalid URL: relative URL without a base", nullptr},
         }) {
        shell.opened.clear();
        EXPECT_EQ(text(call("open_external_url", {{"url", c.url}})), c.want) << c.url;
        if (c.opened) {
            EXPECT_EQ(shell.opened, std::vector<std::string>{c.opened});
        } else {
            EXPECT_TRUE(shell.opened.empty());
        }
    }
    // A URL that passes every check but fails in the shell answers with the shell's own message.
    shell.fail = true;
    EXPECT_EQ(text(call("open_external_url", {{"url", "https://example.com"}})), "err no browser");
}

// Names match case-sensitively, and an argument error names both the key and the command.
TEST_F(Commands, UnknownNamesAndArgumentErrors) {
    EXPECT_EQ(text(call("no_such_command", json::object())), "err Command no_such_command not found");
    EXPECT_EQ(text(call("Open_External_Url", {{"url", "https://x"}})), "err Command Open_External_Url not found");
    EXPECT_EQ(
        text(call("open_external_url", json::object())),
        "err invalid args `url` for command `open_external_url`: command open_external_url missing required key url");
    EXPECT_EQ(text(call("open_external_url", {{"url", 5}})),
              "err invalid args `url` for command `open_external_url`: invalid type: integer `5`, expected a string");
    // Service parameters come first, and an unregistered service is the shell's error.
    EXPECT_EQ(
        text(call("needs_service", {{"enabled", true}})),
        "err state not managed for field `autoStart` on command `needs_service`. You must call `.manage()` before "
        "using this command");
    // Once the service is registered the argument check runs: a string where a boolean is wanted
    // fails, and a real boolean comes back as the answer.
    state.auto_start = std::make_shared<AutoStartConfig>();
    EXPECT_EQ(
        text(call("needs_service", {{"enabled", "yes"}})),
        "err invalid args `enabled` for command `needs_service`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(text(call("needs_service", {{"enabled", false}})), "ok false");
}

// A task command's answer still arrives through the callback, so call() needs no change, and a
// missing key fails with the same text as on the main thread.
TEST_F(Commands, TaskCommandsAnswerFromTheRuntime) {
    EXPECT_EQ(text(call("slow_task", {{"value", "done"}})), "ok \"done!\"");
    EXPECT_EQ(text(call("slow_task", json::object())),
              "err invalid args `value` for command `slow_task`: command slow_task missing required key value");
}

}  // namespace
}  // namespace tembra
