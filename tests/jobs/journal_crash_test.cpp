// The job journal survives a crash at any step of its write: a child process replaces the
// journal and ends abruptly at step N of the write (each call that opens, writes, flushes,
// closes or renames, and in the middle of each write), for every N until a write runs through;
// after each crash the journal reads back, through the program's reader, as the old text or
// the new one, never torn or missing.
//
// This program defines open, write, fsync, close and rename itself: while a cut is armed they
// count the calls and end the process at the chosen one.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "common/files.h"
#include "jobs/job_journal.h"
#include "support/test_support.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int> g_step{0};
int g_cut_at = -1;

// Whether this call is the step to end the process at (while a cut is armed).
bool cut_here() {
    if (!g_armed) return false;
    return ++g_step == g_cut_at;
}

template <class Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    static auto fn = real<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (cut_here()) ::_exit(0);
    return fn(path, flags, mode);
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    static auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (cut_here()) ::_exit(0);
    // The step after each write's start cuts it in the middle: half the bytes reach the file.
    if (g_armed && count > 1 && ++g_step == g_cut_at) {
        fn(fd, buf, count / 2);
        ::_exit(0);
    }
    return fn(fd, buf, count);
}

extern "C" int fsync(int fd) {
    static auto fn = real<int (*)(int)>("fsync");
    if (cut_here()) ::_exit(0);
    return fn(fd);
}

extern "C" int close(int fd) {
    static auto fn = real<int (*)(int)>("close");
    if (cut_here()) ::_exit(0);
    return fn(fd);
}

extern "C" int rename(const char* from, const char* to) {
    static auto fn = real<int (*)(const char*, const char*)>("rename");
    if (cut_here()) ::_exit(0);
    return fn(from, to);
}

namespace tembra {
namespace {

std::vector<JournalJob> journal_of(int round) {
    std::vector<JournalJob> jobs;
    for (int i = 0; i <= round; ++i) {
        JournalJob job;
        job.id = static_cast<std::uint64_t>(i + 1);
        job.user_id = "u1";
        job.organization_id = "org-1";
        job.order_id = "order-" + std::to_string(round) + "-" + std::to_string(i);
        job.event_type = "receipt";
        job.tickets = {JournalTicket{"Kitchen", "Kitchen", JournalTicket::State::WithCups, 100 + i, 1'700'000'000}};
        job.reports = {StatusReport{"Kitchen", "printing", {}}};
        // Long enough that the text takes several writes of the library's buffer.
        job.targets = json::array({json{{"deviceId", std::string(3000, 'd')}, {"name", "Kitchen"}}});
        jobs.push_back(std::move(job));
    }
    return jobs;
}

TEST(JournalCrash, ACutAtAnyStepLeavesTheOldJournalOrTheNew) {
    testing::TempDir tmp;
    const auto file = tmp.path() / std::string(kJournalFileName);
    const std::string old_text = journal_text(journal_of(1));
    const std::string new_text = journal_text(journal_of(2));
    ASSERT_TRUE(write_file_atomic(file, old_text, FileMode::Private).ok());
    bool ran_through = false;
    int cuts = 0;
    for (int step = 1; step < 200 && !ran_through; ++step) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_cut_at = step;
            g_armed = true;
            auto wrote = write_file_atomic(file, new_text, FileMode::Private);
            g_armed = false;
            ::_exit(wrote.ok() ? 3 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ran_through = WEXITSTATUS(status) == 3;
        if (!ran_through) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the write failed at step " << step;
            ++cuts;
        }
        auto bytes = read_file(file);
        ASSERT_TRUE(bytes.ok() && *bytes) << "no journal after a cut at step " << step;
        auto read = read_journal_text(**bytes);
        ASSERT_TRUE(read.ok()) << "step " << step << ": " << read.error();
        EXPECT_TRUE(**bytes == old_text || **bytes == new_text) << "step " << step;
        if (ran_through) {
            EXPECT_EQ(**bytes, new_text);
        } else if (**bytes == new_text) {
            // Once the rename is through, the rest of the write only flushes: start over from the old text.
            ASSERT_TRUE(write_file_atomic(file, old_text, FileMode::Private).ok());
        }
        remove_interrupted_writes(tmp.path());
    }
    EXPECT_TRUE(ran_through);
    EXPECT_GE(cuts, 5) << "the write has open, write, flush, close and rename steps";
}

}  // namespace
}  // namespace tembra
