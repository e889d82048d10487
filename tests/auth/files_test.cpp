// The data folder and its files on disk: the folder's mode, the order in which a record
// replacement reaches the disk, and what an interrupted write leaves behind.
//
// This program defines fsync and rename itself: they note each call and pass it on to the C
// library, so the tests see what the writers ask of the disk.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "common/files.h"

namespace {

struct DiskCall {
    std::string what;  // "fsync-file", "fsync-folder" or "rename"
    std::string path;  // the file or folder; for a rename, the new name
};

std::mutex g_calls_mutex;
std::vector<DiskCall> g_calls;
std::atomic<bool> g_noting{false};

void note(DiskCall call) {
    if (!g_noting) return;
    std::lock_guard lock(g_calls_mutex);
    g_calls.push_back(std::move(call));
}

std::string fd_path(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    if (g_noting && ::fstat(fd, &st) == 0) {
        note({S_ISDIR(st.st_mode) ? "fsync-folder" : "fsync-file", fd_path(fd)});
    }
    return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
    using Fn = int (*)(const char*, const char*);
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "rename"));
    int rc = real(from, to);
    if (rc == 0) note({"rename", to});
    return rc;
}

namespace tembra {
namespace {

using testing::AccountFixture;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class DataFolderTest : public AccountFixture {};

// However the data folder comes to be, only its owner may enter it; its parents keep the
// ordinary mode.
TEST_F(DataFolderTest, IsOwnerOnly) {
    struct Case {
        const char* name;
        std::function<void(DataFolderTest&)> make;
    } cases[] = {
        {"start-up", [](DataFolderTest& f) { ASSERT_TRUE(prepare_data_dir(f.dir()).ok()); }},
        {"start-up narrows an older folder",
         [](DataFolderTest& f) {
             std::filesystem::create_directories(f.dir());
             ::chmod(f.dir().c_str(), 0755);
             ASSERT_TRUE(prepare_data_dir(f.dir()).ok());
         }},
        {"session",
         [](DataFolderTest& f) {
             ASSERT_TRUE(f.auth->persist_session(StoredSession{"t", {"u", "n", "e"}}).ok());
         }},
        {"key file",
         [](DataFolderTest& f) {
             f.secrets->get_fails = true;
             ASSERT_TRUE(get_storage_key(*f.auth).ok());
             ASSERT_TRUE(f.exists("auth-key"));
         }},
        {"device id", [](DataFolderTest& f) { (void)get_or_create_device_id(f.dir()); }},
    };
    const mode_t old_mask = ::umask(022);
    for (const auto& c : cases) {
        std::filesystem::remove_all(tmp.path());
        std::filesystem::create_directories(tmp.path());
        make_service(account.auth_url());
        secrets->get_fails = false;
        c.make(*this);
        EXPECT_EQ(mode_of(dir()), 0700u) << c.name;
    }
    // Parents made on the way get the ordinary mode; only the folder itself is narrowed.
    std::filesystem::remove_all(tmp.path());
    ASSERT_TRUE(prepare_data_dir(tmp.path() / "share" / "data").ok());
    EXPECT_EQ(mode_of(tmp.path() / "share"), 0755u);
    EXPECT_EQ(mode_of(tmp.path() / "share" / "data"), 0700u);
    ::umask(old_mask);
}

// The new record is on disk before its rename, and the rename is on disk before the write
// counts as done: a power cut after it cannot bring the old record back.
TEST(RecordWrite, TheRenameReachesTheDiskBeforeTheWriteIsDone) {
    testing::TempDir tmp;
    const auto path = tmp.path() / "auth-session";
    ASSERT_TRUE(write_private_file(path, "old").ok());
    {
        std::lock_guard lock(g_calls_mutex);
        g_calls.clear();
    }
    g_noting = true;
    auto written = write_private_file(path, "new");
    g_noting = false;
    ASSERT_TRUE(written.ok()) << written.error();

    std::vector<DiskCall> calls;
    {
        std::lock_guard lock(g_calls_mutex);
        calls = g_calls;
    }
    const std::string folder = std::filesystem::canonical(tmp.path()).string();
    const std::string target = std::filesystem::canonical(path).string();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].what, "fsync-file");
    EXPECT_EQ(std::filesystem::path(calls[0].path).parent_path().string(), folder);
    EXPECT_EQ(calls[1].what, "rename");
    EXPECT_EQ(std::filesystem::weakly_canonical(calls[1].path).string(), target);
    EXPECT_EQ(calls[2].what, "fsync-folder");
    EXPECT_EQ(calls[2].path, folder);
    EXPECT_EQ(read_file(path)->value_or("?"), "new");
}

// What an interrupted write leaves (".NAME.tmp-" and 16 hexadecimal digits) is removed at
// start-up; everything else in the folder stays.
TEST(InterruptedWrites, AreRemovedAtStartUp) {
    struct Entry {
        const char* name;
        bool removed;
        bool folder = false;
    } entries[] = {
        {".auth-session.tmp-0123456789abcdef", true},
        {".selected-organization.tmp-fedcba9876543210", true},
        {".auth-key.tmp-00000000000000aa", true},
        {".device-id.tmp-a1b2c3d4e5f60718", true},
        {"auth-session", false},
        {"device-id", false},
        {".auth-session.tmp-0123456789abcde", false},   // 15 digits
        {".auth-session.tmp-0123456789ABCDEF", false},  // not this program's digits
        {"auth-session.tmp-0123456789abcdef", false},   // no leading dot
        {"..tmp-0123456789abcdef", false},              // no name
        {".notes.tmp-0123456789abcdef.bak", false},
        {".auth-session.tmp-1111111111111111", false, true},  // a folder of that name
    };
    testing::TempDir tmp;
    const auto dir = tmp.path() / "data";
    std::filesystem::create_directories(dir);
    for (const auto& e : entries) {
        if (e.folder) {
            std::filesystem::create_directories(dir / e.name);
        } else {
            ASSERT_TRUE(write_file_atomic(dir / e.name, "x").ok()) << e.name;
        }
    }
    // A link of that form to a file elsewhere is not followed or removed.
    ASSERT_TRUE(write_file_atomic(tmp.path() / "elsewhere", "keep").ok());
    std::filesystem::create_symlink(tmp.path() / "elsewhere", dir / ".link.tmp-2222222222222222");

    ASSERT_TRUE(prepare_data_dir(dir).ok());
    for (const auto& e : entries) {
        EXPECT_EQ(std::filesystem::exists(dir / e.name), !e.removed) << e.name;
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / ".link.tmp-2222222222222222"));
    EXPECT_EQ(read_file(tmp.path() / "elsewhere")->value_or("?"), "keep");
}

}  // namespace
}  // namespace tembra
