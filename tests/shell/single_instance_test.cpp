/*
 * Tests the single-instance machinery. Each start takes a lock in its data folder and listens on a
 * socket in a private folder, and a later start hands its command line to the running one over
 * that socket. `single_instance_folder` is checked against a table of prepared runtime and
 * temporary folders. `SingleInstance` is driven through `start`, `release` and `take`, with a
 * fixture that can hold the lock file as a running instance would and write the JSON record such
 * an instance leaves in it. `instance_socket_path` is checked for moving a socket whose path is
 * too long into a short private folder. Rows that need a second account are skipped unless the
 * test can act as one.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "shell/other_account.h"
#include "shell/single_instance.h"
#include "support/row_name.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The per-user folder expected under the temporary root. It is keyed by effective uid, so two
// users get different folders.
std::string own_folder_name() { return "biz.marlowix.tembra-" + std::to_string(::geteuid()); }

// Uses `lstat` so a symlink reports its own mode rather than its target's. Only the permission
// bits, including setuid, setgid and sticky, are answered.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// ---- Which folder holds the socket ----

enum class Expect { Runtime, Temp, Refused };

// One row of the folder-choice table.
struct FolderCase {
    const char* name;
    bool other_account;  // needs a second account
    // Prepares the folders under `root`; answers the value of XDG_RUNTIME_DIR.
    std::function<std::optional<std::string>(const fs::path& root)> prepare;
    // Which folder `single_instance_folder` should pick, or that it must refuse.
    Expect expect;
    // Whether a warning naming XDG_RUNTIME_DIR is expected.
    bool warned;
    const char* error;  // a part of the refusal
};

// Sets the mode explicitly after creating the folder, because `create_directories` applies the
// umask. Answers the path so rows can nest the call.
fs::path make_folder(const fs::path& path, unsigned mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
}

// Where the fallback folder sits under the test's temporary root.
fs::path planted(const fs::path& root) { return root / "tmp" / own_folder_name(); }

// The runtime folder is used only when it is set, absolute, present, owned by this user and closed
// to others. A value that is set but unusable falls back to the temporary folder with a warning,
// while an unset or empty one falls back without a warning. The temporary folder is refused when
// the group or others may write to it, when it is a link or a file, or when another account owns
// it. A 0755 folder of our own is accepted, and the Temp check then finds it at 0700.
const FolderCase kFolderCases[] = {
    {"RuntimeFolderOfOurOwn", false, [](const fs::path& root) { return (root / "run").string(); }, Expect::Runtime,
     false, ""},
    {"RuntimeFolderUnset", false, [](const fs::path&) { return std::optional<std::string>(); }, Expect::Temp, false,
     ""},
    {"RuntimeFolderEmpty", false, [](const fs::path&) { return std::optional<std::string>(""); }, Expect::Temp, false,
     ""},
    {"RuntimeFolderRelative", false, [](const fs::path&) { return std::optional<std::string>("run"); }, Expect::Temp,
     true, ""},
    {"RuntimeFolderMissing", false, [](const fs::path& root) { return (root / "gone").string(); }, Expect::Temp, true,
     ""},
    {"RuntimeFolderOthersMayEnter", false,
     [](const fs::path& root) { return make_folder(root / "open", 0755).string(); }, Expect::Temp, true, ""},
    {"RuntimeFolderOfAnotherAccount", true,
     [](const fs::path& root) {
         // The mode is right but the owner is not; `chown` to another uid needs root, which is why
         // the row is marked `other_account`.
         auto dir = make_folder(root / "theirs", 0700);
         (void)!::chown(dir.c_str(), testing::kOtherUid, testing::kOtherUid);
         return dir.string();
     },
     Expect::Temp, true, ""},
    {"TempFolderOfOurOwnThatOthersMayRead", false,
     [](const fs::path& root) {
         // Others may read and enter this folder but not write to it; the expected outcome is that
         // it is taken and tightened to 0700.
         make_folder(planted(root), 0755);
         return std::optional<std::string>();
     },
     Expect::Temp, false, ""},
    {"TempFolderWritableByAll", false,
     [](const fs::path& root) {
         make_folder(planted(root), 0777);
         return std::optional<std::string>();
     },
     Expect::Refused, false, "may be written by other accounts (mode 0777)"},
    {"TempFolderWritableByTheGroup", false,
     [](const fs::path& root) {
         make_folder(planted(root), 0770);
         return std::optional<std::string>();
     },
     Expect::Refused, false, "may be written by other accounts (mode 0770)"},
    {"TempFolderALink", false,
     [](const fs::path& root) {
         // The link points at a folder that would itself be acceptable, yet the link is still
         // refused.
         fs::create_symlink(make_folder(root / "elsewhere", 0700), planted(root));
         return std::optional<std::string>();
     },
     Expect::Refused, false, "is not a folder"},
    {"TempFolderAFile", false,
     [](const fs::path& root) {
         // A plain file at the folder's place.
         std::ofstream(planted(root)) << "x";
         return std::optional<std::string>();
     },
     Expect::Refused, false, "is not a folder"},
    {"TempFolderOfAnotherAccount", true,
     [](const fs::path& root) {
         // Planted at the exact fallback path but owned by another account, so it is refused, not
         // reused.
         auto dir = make_folder(planted(root), 0700);
         (void)!::chown(dir.c_str(), testing::kOtherUid, testing::kOtherUid);
         return std::optional<std::string>();
     },
     Expect::Refused, false, "belongs to another account (uid 65534)"},
};

class InstanceFolderChoice : public ::testing::TestWithParam<FolderCase> {};

// Every choice must be ok with the expected path, or a refusal whose message names both the reason
// and the planted path.
TEST_P(InstanceFolderChoice, KeepsTheSocketWhereOnlyThisUserCanReachIt) {
    const FolderCase& c = GetParam();
    if (c.other_account && !testing::can_be_another_account()) {
        GTEST_SKIP() << "a folder of another account needs root to be planted";
    }
    testing::TempDir tmp;
    // The default runtime folder is private to this user.
    make_folder(tmp.path() / "run", 0700);
    // World-writable with the sticky bit, as a shared temporary folder usually is.
    make_folder(tmp.path() / "tmp", 01777);
    auto runtime = c.prepare(tmp.path());
    auto folder = single_instance_folder(runtime, tmp.path() / "tmp");
    switch (c.expect) {
        case Expect::Runtime:
            ASSERT_TRUE(folder.ok()) << folder.error();
            EXPECT_EQ(folder->path, tmp.path() / "run");
            break;
        case Expect::Temp:
            ASSERT_TRUE(folder.ok()) << folder.error();
            EXPECT_EQ(folder->path, planted(tmp.path()));
            EXPECT_EQ(mode_of(folder->path), 0700u);
            break;
        case Expect::Refused:
            // A refusal carries no warning to check, so the test ends here.
            ASSERT_FALSE(folder.ok()) << folder->path;
            EXPECT_NE(folder.error().find(c.error), std::string::npos) << folder.error();
            EXPECT_NE(folder.error().find(planted(tmp.path()).string()), std::string::npos) << folder.error();
            return;
    }
    // A warning is present exactly when the row expects one.
    EXPECT_EQ(!folder->warning.empty(), c.warned) << folder->warning;
    if (c.warned) {
        EXPECT_NE(folder->warning.find("XDG_RUNTIME_DIR"), std::string::npos) << folder->warning;
    }
}

// Each row's `name` becomes the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Cases, InstanceFolderChoice, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The lock, the socket and the peers ----

struct InstanceFixture : ::testing::Test {
    testing::TempDir tmp;
    // Not created here; `hold_lock` and `SingleInstance` create it when needed.
    fs::path data = tmp.path() / "data";
    // The socket folder, private to this user.
    fs::path folder = make_folder(tmp.path() / "instance", 0700);
    std::vector<QStringList> handed;
    // Records each command line handed over to the instance, in order of arrival.
    SingleInstance::SecondStartHandler record = [this](const QStringList& args) { handed.push_back(args); };

    // Holds the lock as a running instance would; `says` is what it wrote in the lock file.
    int hold_lock(const SingleInstance& instance, const std::string& says = "") {
        // Truncates the lock file, takes an exclusive non-blocking `flock` and writes `says` as
        // the lock record. The lock lasts until the caller closes the returned descriptor.
        // `O_CLOEXEC` keeps the descriptor out of child processes.
        fs::create_directories(data);
        int fd = ::open(instance.lock_path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(::write(fd, says.data(), says.size()), static_cast<ssize_t>(says.size()));
        return fd;
    }
};

using SingleInstanceTest = InstanceFixture;

TEST_F(SingleInstanceTest, ASocketLeftByAnEndedInstanceIsTakenOverAndLaterStartsHandOver) {
    // The test makes a stale socket file with no listener; the first start must take it over
    // instead of failing.
    SingleInstance first(data, folder, record);
    {
        // A socket file that nobody listens on any more.
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than `sun_path`, so the zero-initialised address keeps its
        // terminating zero.
        std::strncpy(addr.sun_path, first.socket_path().c_str(), sizeof addr.sun_path - 1);
        // `bind` creates the socket file, and closing the socket without listening leaves a file
        // that nobody answers on.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    auto started = first.start({"prog"});
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(*started, SingleInstance::Start::First);
    // The lock sits in the data folder, not in the socket folder.
    EXPECT_EQ(first.lock_path(), data / "instance.lock");

    SingleInstance second(data, folder, record);
    // The lock is held, so this start connects to the first and its arguments reach `record`
    // unchanged.
    auto again = second.start({"prog", "tembraptc://auth/callback"});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, SingleInstance::Start::HandedOver);
    ASSERT_TRUE(testing::spin_until([&] { return !handed.empty(); }));
    EXPECT_EQ(handed, std::vector<QStringList>{QStringList({"prog", "tembraptc://auth/callback"})});

    // After a release the next start is the first again.
    first.release();
    SingleInstance third(data, folder, record);
    auto after = third.start({"prog"});
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(*after, SingleInstance::Start::First);
    // A restart that did not happen takes the place back only while nobody else holds it.
    EXPECT_FALSE(first.take().ok());
    third.release();
    auto back = first.take();
    EXPECT_TRUE(back.ok()) << back.error();
}

// The lock belongs to the data folder: a start with another runtime or temporary folder (after
// su, from cron, over a remote shell) still finds the instance over the same data folder, and
// an instance over another data folder runs beside it without taking its socket.
TEST_F(SingleInstanceTest, AStartOverTheSameDataFolderFindsTheFirstWhateverItsOwnSocketFolder) {
    SingleInstance first(data, folder, record);
    auto started = first.start({"prog"});
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_EQ(*started, SingleInstance::Start::First);
    // The lock record holds this process's pid and the socket path. A start with another socket
    // folder uses that path to find the first.
    auto says = read_instance_record(first.lock_path());
    ASSERT_TRUE(says.has_value());
    EXPECT_EQ(says->pid, static_cast<long long>(::getpid()));
    EXPECT_EQ(says->socket, std::optional<fs::path>(first.socket_path()));

    const fs::path elsewhere = make_folder(tmp.path() / "other-runtime", 0700);
    const fs::path other_data = tmp.path() / "other-data";
    // Another data folder, even with the same socket folder, gets its own lock and a different
    // socket path.
    SingleInstance beside(other_data, folder, record);
    auto own = beside.start({"prog", "--beside"});
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(*own, SingleInstance::Start::First) << "another data folder is another installation";
    EXPECT_NE(beside.socket_path(), first.socket_path());

    // The same data folder with another socket folder still hands over, through the socket named
    // in the lock record.
    SingleInstance second(data, elsewhere, record);
    auto again = second.start({"prog", "tembraptc://auth/callback"});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, SingleInstance::Start::HandedOver);
    ASSERT_TRUE(testing::spin_until([&] { return !handed.empty(); }));
    EXPECT_EQ(handed, std::vector<QStringList>{QStringList({"prog", "tembraptc://auth/callback"})});
}

// Starts that find the lock held but cannot hand over end, and say which instance runs.
struct UnreachableRow {
    // Used in failure messages.
    const char* name;
    // Holds the lock as the running instance; answers the socket it names, if any.
    std::function<fs::path(InstanceFixture& f, SingleInstance& probe, int* fd, const std::string& pid)> hold;
    // A part of the error that this row must produce.
    const char* says;
};

class AStartThatCannotReachTheRunningInstance : public InstanceFixture,
                                                public ::testing::WithParamInterface<UnreachableRow> {};

// The lock is held for the whole attempt and closed only after `start` returns. The 300ms bounds
// how long the start tries to reach the holder.
TEST_P(AStartThatCannotReachTheRunningInstance, NamesIt) {
    const UnreachableRow& c = GetParam();
    const std::string pid = std::to_string(::getpid());
    SingleInstance probe(data, folder, record);
    int fd = -1;
    // The record names the current pid, so the error is expected to name it too.
    const fs::path socket = c.hold(*this, probe, &fd, pid);
    auto started = probe.start({"prog"}, 300ms);
    ::close(fd);
    ASSERT_FALSE(started.ok()) << c.name << ": a second start went on";
    const std::string& error = started.error();
    EXPECT_NE(error.find("Tembra Printer Client is already running for the data folder " + data.string() + " (pid " +
                         pid + ")"),
              std::string::npos)
        << c.name << ": " << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    // A row that names no socket answers an empty path, and then no socket is looked for in the
    // error.
    if (!socket.empty()) {
        EXPECT_NE(error.find(socket.string()), std::string::npos) << c.name << ": " << error;
    }
    // A failed start must hand nothing over.
    EXPECT_TRUE(handed.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AStartThatCannotReachTheRunningInstance,
    ::testing::Values(UnreachableRow{"ItsSocketIsGone",
                                     [](InstanceFixture& f, SingleInstance& probe, int* fd, const std::string& pid) {
                                         *fd = f.hold_lock(probe, R"({"pid":)" + pid + R"(,"socket":")" +
                                                                      (f.folder / "gone.sock").string() + "\"}");
                                         // The record names a socket that was never created.
                                         return f.folder / "gone.sock";
                                     },
                                     "does not answer on "},
                      UnreachableRow{"ItsRuntimeFolderIsGone",
                                     [](InstanceFixture& f, SingleInstance& probe, int* fd, const std::string& pid) {
                                         // The socket sits in a folder that does not exist.
                                         const fs::path socket = f.tmp.path() / "ended-session" / "x.sock";
                                         *fd = f.hold_lock(
                                             probe, R"({"pid":)" + pid + R"(,"socket":")" + socket.string() + "\"}");
                                         return socket;
                                     },
                                     "does not answer on "},
                      UnreachableRow{"ItDoesNotListen",
                                     [](InstanceFixture& f, SingleInstance& probe, int* fd, const std::string& pid) {
                                         *fd = f.hold_lock(
                                             probe, R"({"pid":)" + pid + R"(,"listenError":"Failed to listen on it"})");
                                         // The record gives a listen error in place of a socket,
                                         // and the error passes it on to the user.
                                         return fs::path();
                                     },
                                     "does not answer later starts: Failed to listen on it"}),
    testing::RowName{});

// The lock record here is empty. A start that cannot reach the holder must still end, not go on as
// a second instance beside it.
TEST_F(SingleInstanceTest, AnInstanceThatHoldsTheLockButDoesNotAnswerIsNotJoinedByASecondAgent) {
    SingleInstance probe(data, folder, record);
    int fd = hold_lock(probe);
    auto started = probe.start({"prog"}, 300ms);
    ::close(fd);
    ASSERT_FALSE(started.ok()) << "a second start went on as an instance of its own";
    EXPECT_NE(started.error().find("does not answer"), std::string::npos) << started.error();
}

TEST_F(SingleInstanceTest, AnInstanceThatCannotListenRunsAloneAndSaysWhy) {
    SingleInstance instance(data, folder, record);
    // A folder planted at the socket's path makes listening fail.
    fs::create_directories(instance.socket_path() / "planted");
    // Failing to listen does not fail the start: the instance keeps the lock and runs alone.
    auto started = instance.start({"prog"});
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(*started, SingleInstance::Start::First);
    ASSERT_TRUE(instance.listen_error().has_value()) << "listening failed without a word";
    const std::string expected = "Failed to listen on the single-instance socket " + instance.socket_path().string();
    // `rfind` at position 0 checks for a prefix; the reason follows after ": ".
    EXPECT_EQ(instance.listen_error()->rfind(expected + ": ", 0), 0u) << *instance.listen_error();

    // It still holds the lock: a later start gets no answer and ends instead of running too.
    SingleInstance later(data, folder, record);
    // The lock is still held, so this start ends with "does not answer" instead of running too.
    auto again = later.start({"prog"}, std::chrono::milliseconds(300));
    ASSERT_FALSE(again.ok()) << "a second agent would print every job twice";
    EXPECT_NE(again.error().find("does not answer"), std::string::npos) << again.error();
}

// A listener of another account waits at the expected socket path. The start must refuse to send
// to it, and `received` being empty shows that nothing, the code in the link included, was
// written.
TEST_F(SingleInstanceTest, AListenerOfAnotherAccountIsNotHandedTheCommandLine) {
    if (!testing::can_be_another_account()) GTEST_SKIP() << "a process of another account needs root";
    SingleInstance instance(data, folder, record);
    // The record claims pid 1 and names the socket where the other account listens.
    int fd = hold_lock(instance, R"({"pid":1,"socket":")" + instance.socket_path().string() + "\"}");
    testing::OtherAccountListener listener(instance.socket_path());
    ASSERT_TRUE(listener.listening());

    auto started = instance.start({"prog", "tembraptc://auth/callback?code=secret"});
    ::close(fd);
    ASSERT_FALSE(started.ok()) << "the start counts as handed over";
    EXPECT_NE(started.error().find("is held by another account (uid 65534)"), std::string::npos) << started.error();
    EXPECT_EQ(listener.received(), "");
}

// The folders and the socket are opened up so another account can connect. The running instance
// must drop a command line sent from another uid and log the refusal, while a start of this user
// is still taken.
TEST_F(SingleInstanceTest, AStartHandedOverByAnotherAccountIsRefused) {
    if (!testing::can_be_another_account()) GTEST_SKIP() << "a process of another account needs root";
    // A folder and socket that the other account can reach, as a careless setup would leave them.
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    SingleInstance first(data, folder, record);
    auto started = first.start({"prog"});
    ASSERT_TRUE(started.ok()) << started.error();
    ::chmod(first.socket_path().c_str(), 0777);

    testing::LogCapture log;
    // The other account sends a command line written as a JSON array of arguments ended by a
    // newline; 0 means it connected and sent it.
    EXPECT_EQ(testing::send_as_other_account(first.socket_path(), "[\"prog\",\"tembraptc://auth/callback\"]\n"), 0)
        << "the other account could not connect";
    // A refusal raises no event to wait on, so the test waits a fixed time.
    testing::spin_for(200ms);
    EXPECT_TRUE(handed.empty()) << handed.front().join(" ").toStdString();
    EXPECT_TRUE(log.contains("Refused a start handed over by another account (uid 65534)"));

    // A start of this user is still taken.
    SingleInstance second(data, folder, record);
    auto again = second.start({"prog", "--again"});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, SingleInstance::Start::HandedOver);
    ASSERT_TRUE(testing::spin_until([&] { return !handed.empty(); }));
    EXPECT_EQ(handed, std::vector<QStringList>{QStringList({"prog", "--again"})});
}

}  // namespace
}  // namespace tembra

namespace tembra {
namespace {

// The socket's path always fits a socket address: with a long runtime folder (a long home on
// macOS, where the temporary folder is long too) the socket moves into a short folder of this
// user's own, the lock file names it, and a second start finds the first through it.
TEST(InstanceSocketPath, ALongFolderMovesTheSocketIntoAShortPrivateFolder) {
    testing::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path short_root = make_folder(tmp.path() / "s", 01777);
    const fs::path near = make_folder(tmp.path() / "run", 0700);
    fs::path deep = tmp.path() / "home";
    while (deep.native().size() < kMaxSocketPath) deep /= "a-rather-long-folder-name";
    make_folder(deep, 0700);

    // Where the path fits, the socket stays at folder / `instance_socket_name(data)`.
    auto natural = instance_socket_path(near, data, kMaxSocketPath, short_root);
    ASSERT_TRUE(natural.ok()) << natural.error();
    EXPECT_EQ(*natural, near / instance_socket_name(data)) << "a path that fits stays where it is";

    for (std::size_t limit : {std::size_t(103), std::size_t(107)}) {
        auto moved = instance_socket_path(deep, data, limit, short_root);
        ASSERT_TRUE(moved.ok()) << moved.error();
        EXPECT_LE(moved->native().size(), limit) << *moved;
        // A moved socket lives in short_root/tembra-<euid>, created with mode 0700. Its path is
        // the same on every call for one data folder and differs for another data folder.
        EXPECT_EQ(moved->parent_path(), short_root / ("tembra-" + std::to_string(::geteuid())));
        EXPECT_EQ(mode_of(moved->parent_path()), 0700u);
        EXPECT_EQ(*moved, *instance_socket_path(deep, data, limit, short_root)) << "the same at every start";
        EXPECT_NE(*moved, *instance_socket_path(deep, tmp.path() / "other-data", limit, short_root));
    }
    // A short folder that others may write to is refused.
    ASSERT_EQ(::chmod((short_root / ("tembra-" + std::to_string(::geteuid()))).c_str(), 0777), 0);
    auto refused = instance_socket_path(deep, data, kMaxSocketPath, short_root);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("may be written by other accounts"), std::string::npos) << refused.error();
    ASSERT_EQ(::chmod((short_root / ("tembra-" + std::to_string(::geteuid()))).c_str(), 0700), 0);

    // Through the instance itself (the program's own short root).
    std::vector<QStringList> handed;
    // Without a `short_root` argument the instance uses the program's own short root. The socket
    // must fit, the lock record must name it, and a second start must reach the first through it.
    SingleInstance first(data, deep, [&](const QStringList& args) { handed.push_back(args); });
    auto started = first.start({"prog"});
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_EQ(*started, SingleInstance::Start::First);
    EXPECT_FALSE(first.listen_error()) << *first.listen_error();
    EXPECT_LE(first.socket_path().native().size(), kMaxSocketPath);
    auto says = read_instance_record(first.lock_path());
    ASSERT_TRUE(says && says->socket);
    EXPECT_EQ(*says->socket, first.socket_path());
    SingleInstance second(data, deep, [](const QStringList&) {});
    auto again = second.start({"prog", "tembraptc://auth/callback"});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, SingleInstance::Start::HandedOver);
    ASSERT_TRUE(testing::spin_until([&] { return !handed.empty(); }));
    // Gives up the lock.
    first.release();
}

}  // namespace
}  // namespace tembra
