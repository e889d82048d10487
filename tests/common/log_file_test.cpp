#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
    auto bytes = read_file(path);
    return bytes.ok() && bytes->has_value() ? **bytes : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

// Standard output goes to a file while it lives.
class StdoutToFile {
public:
    explicit StdoutToFile(const fs::path& path) {
        std::fflush(stdout);
        saved_ = ::dup(1);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

// Each message is written on one line of its own, on standard output and in the file alike:
// controls escaped, so that a text cannot forge a line or drive a terminal, and cut at 8 KiB.
struct LineRow {
    const char* name;
    std::string message;
    std::string written;
};

class EachMessage : public ::testing::TestWithParam<LineRow> {};

TEST_P(EachMessage, IsOneLineWithControlsEscapedAndCut) {
    const LineRow& c = GetParam();
    testing::TempDir dir;
    const auto file = dir.path() / "logs" / "Tembra Printer Client.log";
    install_log_handler(file, kLogFileLimit, /*to_stdout=*/true);
    {
        StdoutToFile out(dir.path() / "stdout");
        log_warn(lc_realtime, c.message);
    }
    const std::string text = read_whole(file);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u) << text.substr(0, 2000);
    const std::string head = "[tembra_printer_client_lib::realtime][WARN] ";
    const std::string& line = lines[0];
    ASSERT_GE(line.size(), 22 + head.size());
    EXPECT_EQ(line.substr(22, head.size()), head);
    EXPECT_EQ(line.substr(22 + head.size()), c.written);
    EXPECT_EQ(read_whole(dir.path() / "stdout"), text) << "standard output holds the same line";
}

const std::string kA8190(8190, 'a');
INSTANTIATE_TEST_SUITE_P(
    Rows, EachMessage,
    ::testing::Values(
        LineRow{"PlainText", "[realtime] plain text", "[realtime] plain text"},
        LineRow{"AForgedLine", "quota\n[2026-12-16][09:30:00][tembra_printer_client_lib::jobs][INFO] forged",
                "quota\\n[2026-12-16][09:30:00][tembra_printer_client_lib::jobs][INFO] forged"},
        LineRow{"LineEndsAndATab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        LineRow{"TerminalControls", "\x1b[2K\x1b]0;title\x07red", "\\x1b[2K\\x1b]0;title\\x07red"},
        LineRow{"NulAndOtherControls", std::string("nul\0byte\x01\x1f\x7f", 11), "nul\\x00byte\\x01\\x1f\\x7f"},
        // A backslash is doubled, so that what the text held stays readable from the line.
        LineRow{"ABackslash", "C:\\n is not a line feed", "C:\\\\n is not a line feed"},
        LineRow{"NonAscii", "Kitchen \u2014 \u1794\u17b6\u1799 \u2615 \U0001F600 \u00a0",
                "Kitchen \u2014 \u1794\u17b6\u1799 \u2615 \U0001F600 \u00a0"},
        LineRow{"C1Controls", "next\u0085line\u009b31m", "next\\u0085line\\u009b31m"}, LineRow{"Empty", "", ""},
        // The cut: at most 8192 written bytes, at a character, escapes whole.
        LineRow{"Exactly8KiB", std::string(8192, 'a'), std::string(8192, 'a')},
        LineRow{"PastTheLimit", std::string(20000, 'a'), std::string(8192, 'a') + " ... (11808 bytes left out)"},
        LineRow{"ACharacterAcrossTheLimit", std::string(8191, 'a') + "\u00e9b",
                std::string(8191, 'a') + " ... (3 bytes left out)"},
        LineRow{"AnEscapeAtTheLimit", kA8190 + "\nb", kA8190 + "\\n ... (1 byte left out)"},
        LineRow{"AnEscapeThatDoesNotFit", std::string(8189, 'a') + "\x1b" + "b",
                std::string(8189, 'a') + " ... (2 bytes left out)"},
        LineRow{"AHugeMessage", "\n" + std::string(6'000'000, 'x'),
                "\\n" + std::string(8190, 'x') + " ... (5991810 bytes left out)"}),
    testing::RowName{});

TEST(LogFile, ALinesOwnFormWritesBytesThatAreNotUtf8ByteByByte) {
    // Bytes that are not UTF-8 reach the handler only as U+FFFD (messages are Qt's text), but the
    // line's own form writes them byte by byte.
    EXPECT_EQ(log_message_text("\xff\xe2\x80 ok \xc3"), "\\xff\\xe2\\x80 ok \\xc3");
    EXPECT_EQ(format_log_line(0, "js\nx", LogLevel::Info, "m"), "[1970-01-01][00:00:00][js\\nx][INFO] m");
}

// When a line would take the file past its limit, the file becomes the previous part (replacing
// the older one) and a new file starts: the log always holds the lines just before.
TEST(LogFile, KeepsThePreviousPartWhenItPassesItsLimit) {
    testing::TempDir dir;
    const auto file = dir.path() / "logs" / "Tembra Printer Client.log";
    const auto rotated = rotated_log_path(file);
    EXPECT_EQ(rotated.filename(), "Tembra Printer Client.log.1");
    const std::uint64_t limit = 4096;
    install_log_handler(file, limit, /*to_stdout=*/false);
    log_debug(lc_jobs, "[print-jobs] not written");
    log_info(lc_jobs, "[print-jobs] first");
    std::string text = read_whole(file);
    EXPECT_NE(text.find("[tembra_printer_client_lib::jobs][INFO] [print-jobs] first\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not written"), std::string::npos);

    // The line numbers in the two files, the previous part first.
    auto numbers = [&] {
        std::vector<int> seen;
        for (const auto& path : {rotated, file}) {
            for (const auto& line : lines_of(read_whole(path))) {
                auto at = line.find("[sync] line ");
                if (at != std::string::npos) seen.push_back(std::stoi(line.substr(at + 12)));
            }
        }
        return seen;
    };
    int next = 0;
    auto log_until = [&](auto done) {
        while (!done() && next < 1000) log_warn(lc_sync, "[sync] line " + std::to_string(next++));
    };

    log_until([&] { return fs::exists(rotated); });
    ASSERT_TRUE(fs::exists(rotated));
    const std::string previous = read_whole(rotated);
    EXPECT_NE(previous.find("[print-jobs] first\n"), std::string::npos) << "the first part is kept whole";
    EXPECT_LE(previous.size(), limit);
    EXPECT_GT(previous.size() + 128, limit) << "it was full";
    EXPECT_EQ(lines_of(read_whole(file)).size(), 1u) << "the new file holds the line that did not fit";
    std::vector<int> all(next);
    for (int i = 0; i < next; ++i) all[i] = i;
    EXPECT_EQ(numbers(), all) << "every line once, in order";

    // The second time the older part goes, and the two files hold the latest lines in order.
    const int first_rotation = next;
    log_until([&] { return read_whole(rotated).find("[print-jobs] first") == std::string::npos; });
    log_until([&] { return next >= first_rotation * 2 + 20; });
    EXPECT_LE(read_whole(file).size(), limit);
    EXPECT_LE(read_whole(rotated).size(), limit);
    auto kept = numbers();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), next - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1);
    EXPECT_GT(read_whole(rotated).size() + 128, limit) << "a full file of lines is kept";
    int files = 0;
    for (auto& e : fs::directory_iterator(file.parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 2);
}

// The log folder and the log file are the user's only, whatever the umask: created so, and
// narrowed when an earlier start left them wider.
TEST(LogFile, FolderAndFilesAreTheUsersOnly) {
    testing::TempDir dir;
    struct NoUmask {
        mode_t before = ::umask(0);
        ~NoUmask() { ::umask(before); }
    } no_umask;
    {
        const auto file = dir.path() / "data" / "biz.marlowix.tembra" / "logs" / "Tembra Printer Client.log";
        install_log_handler(file, 2048, /*to_stdout=*/false);
        EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
        EXPECT_EQ(mode_of(dir.path() / "data" / "biz.marlowix.tembra"), 0700u);
        EXPECT_EQ(mode_of(file.parent_path()), 0700u);
        for (int i = 0; i < 60; ++i) log_info(lc_lib, "a line of some length to pass the limit " + std::to_string(i));
        ASSERT_TRUE(fs::exists(rotated_log_path(file)));
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(rotated_log_path(file)), 0600u);
    }
    {
        // An earlier version's folder and file, readable by all; the folder above stays as it is.
        const auto above = dir.path() / "old";
        const auto file = above / "logs" / "Tembra Printer Client.log";
        fs::create_directories(file.parent_path());
        ::chmod(above.c_str(), 0755);
        ::chmod(file.parent_path().c_str(), 0755);
        ASSERT_TRUE(write_file_atomic(file, "[1970-01-01][00:00:00][t][INFO] old\n").ok());
        ::chmod(file.c_str(), 0644);
        install_log_handler(file, kLogFileLimit, /*to_stdout=*/false);
        EXPECT_EQ(mode_of(file.parent_path()), 0700u);
        EXPECT_EQ(mode_of(above), 0755u);
        log_info(lc_lib, "new");
        EXPECT_EQ(mode_of(file), 0600u);
        const std::string text = read_whole(file);
        EXPECT_EQ(text.rfind("[1970-01-01][00:00:00][t][INFO] old\n", 0), 0u) << "the old lines are kept";
        EXPECT_NE(text.find("[INFO] new\n"), std::string::npos);
    }
}

// A log file removed by another program (a clean-up tool) is created again at the next line.
TEST(LogFile, StartsAgainWhenTheFileWasRemoved) {
    testing::TempDir dir;
    const auto file = dir.path() / "logs" / "Tembra Printer Client.log";
    install_log_handler(file, kLogFileLimit, /*to_stdout=*/false);
    log_info(lc_lib, "before");
    ASSERT_TRUE(fs::remove(file));
    log_info(lc_lib, "after");
    const std::string text = read_whole(file);
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_NE(text.find("[INFO] after\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tembra
