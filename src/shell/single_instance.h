#pragma once
// Single instance. The first process for a data folder takes the lock in that folder (two
// processes over one data folder would both stream and print every job) and listens on a local
// socket in a folder that only this user may enter; the lock file names that socket and the
// process. A later start over the same data folder finds them there, whatever its own runtime
// or temporary folder, hands its command line over and ends; where the socket cannot be
// reached it ends with a line naming the running process. Only the user's own processes count:
// the start checks that the socket lies in a folder of this user's alone and that the listening
// process is of its own user before it sends anything, and the listening process checks every
// connecting process before it reads what it sends.

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

class QLocalServer;
class QLocalSocket;

namespace tembra {

struct InstanceFolder {
    std::filesystem::path path;
    // Why the runtime folder was passed over, when it was (for a WARN once logging runs).
    std::string warning;
};

// The folder for the single-instance socket and its lock: `runtime_dir` (XDG_RUNTIME_DIR) when
// it is an absolute path of a folder that belongs to this user and that nobody else may enter
// (mode 0700); otherwise the folder "biz.marlowix.tembra-<uid>" under `temp_dir`, created with
// mode 0700. That one is refused when it is not a folder of its own (a link, a file), when
// another account owns it or when others may write to it; one of this user's own that others
// may only read or enter is narrowed to 0700.
Result<InstanceFolder> single_instance_folder(const std::optional<std::string>& runtime_dir,
                                              const std::filesystem::path& temp_dir);

// The effective uid of the process at the other end of a connected local socket (for a
// listening socket, the uid it listened with).
Result<uid_t> peer_uid(int socket_descriptor);

// The name of the single-instance socket of the instance over `data_folder`: instances over
// other data folders may share the socket folder.
std::string instance_socket_name(const std::filesystem::path& data_folder);

// The longest path a local socket address holds, without its terminator: 103 bytes on macOS,
// 107 on Linux.
inline constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
// Where a socket goes whose natural path is longer than that.
inline constexpr const char* kShortSocketRoot = "/tmp";

// The single-instance socket of the instance over `data_folder`: in `socket_folder` when that
// path fits a socket address (at most `max_length` bytes); otherwise, under a short name, in the
// short private folder "tembra-<uid>" under `short_root`, made with mode 0700 and refused unless
// it is this user's alone (a long home or temporary folder, as on macOS without
// XDG_RUNTIME_DIR). The lock file records the path either way.
Result<std::filesystem::path> instance_socket_path(const std::filesystem::path& socket_folder,
                                                   const std::filesystem::path& data_folder,
                                                   std::size_t max_length = kMaxSocketPath,
                                                   const std::filesystem::path& short_root = kShortSocketRoot);

// What the lock file says of the process that holds it: its pid, and the socket it listens on,
// or why it does not listen. Neither while it is still starting.
struct InstanceRecord {
    long long pid = 0;
    std::optional<std::filesystem::path> socket;
    std::optional<std::string> listen_error;
};
std::optional<InstanceRecord> read_instance_record(const std::filesystem::path& lock_file);

class SingleInstance : public QObject {
public:
    enum class Start { First, HandedOver };
    using SecondStartHandler = std::function<void(const QStringList& arguments)>;

    // How long a start waits for the instance that holds the lock to answer on its socket.
    static constexpr std::chrono::milliseconds kAnswerWait{10'000};
    // The most a handed-over command line may hold.
    static constexpr std::size_t kMaxCommandLine = 1 << 20;

    // The lock file in the data folder.
    static constexpr const char* kLockFile = "instance.lock";

    // `data_folder` holds the lock (it is created when missing); `socket_folder` comes from
    // `single_instance_folder`, empty when there is none (the instance then runs without a
    // socket); `on_second_start` receives the arguments that a later start handed over.
    SingleInstance(std::filesystem::path data_folder, std::filesystem::path socket_folder,
                   SecondStartHandler on_second_start, QObject* parent = nullptr);
    ~SingleInstance() override;

    // First: this process holds the lock (and listens, unless `listen_error` says why not).
    // HandedOver: another instance holds it and has been handed `arguments` (this process should
    // end). An error when neither is true, naming the running instance: the lock is held but
    // nobody of this user answers on the socket it names, or that socket is not this user's.
    Result<Start> start(const QStringList& arguments, std::chrono::milliseconds answer_wait = kAnswerWait);
    // Why the first instance does not listen: it runs all the same, since it holds the lock, and
    // a later start that finds no answer ends instead of running as a second agent.
    const std::optional<std::string>& listen_error() const { return listen_error_; }
    // Takes the lock and listens again after `release` (a restart that did not happen).
    Result<void> take();
    // Stops answering and lets the lock go, so that a new process can take them.
    void release();

    std::filesystem::path socket_path() const;
    std::filesystem::path lock_path() const;

private:
    Result<bool> try_lock();
    void unlock();
    // Writes what the lock file says of this process (it holds the lock).
    void write_record();
    Result<void> listen();
    Result<void> hand_over(const QStringList& arguments, std::chrono::milliseconds answer_wait);
    void accept_connections();
    void read_command_lines(QLocalSocket* socket);

    std::filesystem::path data_folder_;
    std::filesystem::path socket_folder_;
    // The socket's path (`instance_socket_path`), or why there is none.
    Result<std::filesystem::path> socket_path_;
    SecondStartHandler on_second_start_;
    int lock_fd_ = -1;
    QPointer<QLocalServer> server_;
    std::optional<std::string> listen_error_;
};

}  // namespace tembra
