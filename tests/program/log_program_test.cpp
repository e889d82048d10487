#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <utility>

#include "common/files.h"
#include "common/log.h"
#include "program/print_program.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
    auto bytes = read_file(path);
    return bytes.ok() && bytes->has_value() ? **bytes : std::string();
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// Checks now and then (the files grow to megabytes), running the event loop in between.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        spin_for(100ms);
    }
    return true;
}

std::string error_event(const std::string& text) { return sse_event(json{{"type", "error"}, {"error", text}}.dump()); }

// Whether a line of the text starts with `start`.
bool has_line_starting(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return false;
}

// The service's error texts reach the log as data: a line feed and terminal controls in one
// cannot forge a line, a 6 MB one is cut at 8 KiB and leaves the earlier lines in place, and when
// the file passes its 5 MiB the previous part is kept beside the new file.
TEST(ProgramLog, ServiceTextCannotForgeLinesOrEraseTheLog) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    const fs::path log = shop.program.data_dir() / "logs" / "Tembra Printer Client.log";
    const fs::path previous = rotated_log_path(log);

    const std::string forged =
        "[1999-01-01][00:00:00][tembra_printer_client_lib::jobs][INFO] [print-jobs] receipt printed";
    shop.stream->send(error_event("quota exceeded\n" + forged + "\x1b[2K\r"));
    const std::string escaped =
        "[tembra_printer_client_lib::realtime][WARN] [realtime] Server error event: quota exceeded\\n" + forged +
        "\\x1b[2K\\r\n";
    ASSERT_TRUE(wait_for([&] { return read_whole(log).find(escaped) != std::string::npos; }, 30s))
        << read_whole(log) << shop.program.output();

    // One message of 6 MB: cut, and nothing before it is lost.
    const std::string big(6'000'000, 'x');
    shop.stream->send(error_event(big));
    const std::string message = "[realtime] Server error event: " + big;
    const std::string cut = "[WARN] " + message.substr(0, kLogMessageLimit) + " ... (" +
                            std::to_string(message.size() - kLogMessageLimit) + " bytes left out)\n";
    ASSERT_TRUE(wait_for([&] { return read_whole(log).find(cut) != std::string::npos; }, 30s)) << shop.program.output();
    {
        const std::string text = read_whole(log);
        EXPECT_NE(text.find("[realtime] SSE stream connected"), std::string::npos) << "the earlier lines are kept";
        EXPECT_NE(text.find(escaped), std::string::npos);
        EXPECT_LT(text.size(), 100'000u);
        const std::string out = shop.program.output();
        for (const std::string* where : {&text, &out}) {
            EXPECT_FALSE(has_line_starting(*where, "[1999-01-01]")) << "a forged line";
            EXPECT_EQ(where->find('\x1b'), std::string::npos) << "a terminal control";
        }
        EXPECT_NE(out.find(escaped), std::string::npos) << "standard output has the same line";
    }

    // Past 5 MiB: the file moves aside whole and a new one starts.
    const int count = 700;
    std::string batch;
    for (int i = 0; i < count; ++i) {
        batch += error_event("filler " + std::to_string(i) + " " + std::string(9000, 'f'));
        if (i % 50 == 49 || i == count - 1) shop.stream->send(std::exchange(batch, std::string()));
    }
    const std::string last = "Server error event: filler " + std::to_string(count - 1) + " ";
    ASSERT_TRUE(wait_for([&] { return fs::exists(previous) && read_whole(log).find(last) != std::string::npos; }, 60s))
        << shop.program.output().substr(0, 4000);
    const std::string before = read_whole(previous);
    EXPECT_NE(before.find("[realtime] SSE stream connected"), std::string::npos) << "the previous part starts the log";
    EXPECT_NE(before.find(escaped), std::string::npos);
    EXPECT_NE(before.find(cut), std::string::npos);
    EXPECT_LE(before.size(), kLogFileLimit);
    EXPECT_GT(before.size(), kLogFileLimit - 10'000) << "it was full";
    EXPECT_LE(read_whole(log).size(), kLogFileLimit);
    EXPECT_EQ(mode_of(log.parent_path()), 0700u);
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(mode_of(previous), 0600u);
}

}  // namespace
}  // namespace tembra::testing
