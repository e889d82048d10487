#include "shell/single_instance.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/files.h"
#include "common/log.h"
#include "lib/app_config.h"

namespace tembra {

namespace {

std::string os_error(int error) { return std::strerror(error); }

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string uid_text(uid_t uid) { return std::to_string(static_cast<unsigned long long>(uid)); }

// A folder that belongs to this user and that nobody else may write to. `follow_link`: a link
// to such a folder counts as the folder (for a path that the user's session names). `narrow`:
// read or enter rights of others are taken away; otherwise they refuse the folder.
Result<void> check_private_folder(const std::filesystem::path& dir, bool follow_link, bool narrow) {
    struct stat st {};
    int rc = follow_link ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
    if (rc != 0) return make_error(dir.string() + ": " + os_error(errno));
    if (!S_ISDIR(st.st_mode)) return make_error(dir.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) {
        return make_error(dir.string() + " belongs to another account (uid " + uid_text(st.st_uid) + ")");
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        return make_error(dir.string() + " may be written by other accounts (mode " + mode_text(st.st_mode) + ")");
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        if (!narrow) {
            return make_error(dir.string() + " may be entered by other accounts (mode " + mode_text(st.st_mode) + ")");
        }
        if (::chmod(dir.c_str(), S_IRWXU) != 0) return make_error(dir.string() + ": " + os_error(errno));
    }
    return success();
}

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

Result<InstanceFolder> single_instance_folder(const std::optional<std::string>& runtime_dir,
                                              const std::filesystem::path& temp_dir) {
    std::string warning;
    if (runtime_dir && !runtime_dir->empty()) {
        std::filesystem::path dir(*runtime_dir);
        std::string reason;
        if (!dir.is_absolute()) {
            reason = "\"" + *runtime_dir + "\" is not an absolute path";
        } else if (auto checked = check_private_folder(dir, true, false); checked) {
            return InstanceFolder{dir, {}};
        } else {
            reason = checked.error();
        }
        warning = "XDG_RUNTIME_DIR is not used for the single-instance socket: " + reason +
                  "; a private folder under the temporary folder is used instead";
    }

    std::filesystem::path dir = temp_dir / (std::string(kIdentifier) + "-" + uid_text(::geteuid()));
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        return make_error("Failed to create the single-instance folder " + dir.string() + ": " + os_error(errno));
    }
    if (auto checked = check_private_folder(dir, false, true); !checked) {
        return make_error("Refusing the single-instance folder: " + checked.error() +
                          (warning.empty() ? "" : "; " + warning));
    }
    return InstanceFolder{dir, warning};
}

Result<uid_t> peer_uid(int socket_descriptor) {
#if defined(__linux__)
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket_descriptor, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return make_error("Failed to read the credentials of the socket's peer: " + os_error(errno));
    }
    return cred.uid;
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(socket_descriptor, &uid, &gid) != 0) {
        return make_error("Failed to read the credentials of the socket's peer: " + os_error(errno));
    }
    return uid;
#endif
}

std::optional<InstanceRecord> read_instance_record(const std::filesystem::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    QByteArray text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<qsizetype>(n));
        if (text.size() > (64 << 10)) break;
    }
    ::close(fd);
    // Empty or half written while its holder starts: nothing to go by yet.
    QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isObject()) return std::nullopt;
    QJsonObject object = doc.object();
    InstanceRecord record;
    record.pid = object.value("pid").toInteger();
    if (record.pid <= 0) return std::nullopt;
    if (object.value("socket").isString()) record.socket = object.value("socket").toString().toStdString();
    if (object.value("listenError").isString())
        record.listen_error = object.value("listenError").toString().toStdString();
    return record;
}

SingleInstance::SingleInstance(std::filesystem::path data_folder, std::filesystem::path socket_folder,
                               SecondStartHandler on_second_start, QObject* parent)
    : QObject(parent),
      data_folder_(std::move(data_folder)),
      socket_folder_(std::move(socket_folder)),
      socket_path_(socket_folder_.empty() ? Result<std::filesystem::path>(std::filesystem::path())
                                          : instance_socket_path(socket_folder_, data_folder_)),
      on_second_start_(std::move(on_second_start)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    unlock();
}

std::string instance_socket_name(const std::filesystem::path& data_folder) {
    // FNV-1a of the folder's path: the same in every process and every build.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : data_folder.native()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(kIdentifier) + "-" + text + ".sock";
}

Result<std::filesystem::path> instance_socket_path(const std::filesystem::path& socket_folder,
                                                   const std::filesystem::path& data_folder, std::size_t max_length,
                                                   const std::filesystem::path& short_root) {
    const std::string name = instance_socket_name(data_folder);
    std::filesystem::path natural = socket_folder / name;
    if (natural.native().size() <= max_length) return natural;
    std::filesystem::path dir = short_root / ("tembra-" + uid_text(::geteuid()));
    // The name without the program's prefix: the folder says whose it is.
    std::filesystem::path socket = dir / name.substr(name.size() - std::string_view("0123456789abcdef.sock").size());
    if (socket.native().size() > max_length) {
        return make_error("The single-instance socket path " + natural.string() + " is longer than a socket address (" +
                          std::to_string(max_length) + " bytes) holds, and so is " + socket.string());
    }
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        return make_error("Failed to create the single-instance folder " + dir.string() + ": " + os_error(errno));
    }
    if (auto checked = check_private_folder(dir, false, true); !checked) {
        return make_error("Refusing the single-instance folder: " + checked.error());
    }
    return socket;
}

std::filesystem::path SingleInstance::socket_path() const {
    return socket_path_ ? *socket_path_ : std::filesystem::path();
}

std::filesystem::path SingleInstance::lock_path() const { return data_folder_ / kLockFile; }

Result<SingleInstance::Start> SingleInstance::start(const QStringList& arguments,
                                                    std::chrono::milliseconds answer_wait) {
    auto locked = try_lock();
    if (!locked) return std::move(locked).take_error();
    if (*locked) {
        // Holding the lock makes this the only instance, listening or not: it runs on (a shop
        // without its agent prints nothing), and later starts that get no answer end.
        if (auto listening = listen(); !listening) listen_error_ = listening.error();
        write_record();
        return Start::First;
    }
    if (auto handed = hand_over(arguments, answer_wait); !handed) return std::move(handed).take_error();
    return Start::HandedOver;
}

Result<void> SingleInstance::take() {
    auto locked = try_lock();
    if (!locked) return std::move(locked).take_error();
    if (!*locked) return make_error("Another instance holds " + lock_path().string());
    auto listening = listen();
    listen_error_ = listening ? std::nullopt : std::optional<std::string>(listening.error());
    write_record();
    return listening;
}

void SingleInstance::release() {
    if (server_) {
        server_->close();
        delete server_;
        QLocalServer::removeServer(qpath(socket_path()));
    }
    unlock();
}

Result<bool> SingleInstance::try_lock() {
    if (lock_fd_ >= 0) return true;
    // The lock is what makes an instance the first: the kernel lets it go when the process
    // ends, however it ends, and two starts at the same moment cannot both take it. It lives in
    // the data folder, which is what two instances would share, and is taken before anything
    // else there is read or written.
    if (auto made = create_private_dir(data_folder_); !made) {
        return make_error("Failed to create the data folder " + data_folder_.string() + ": " + made.error());
    }
    int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) return make_error("Failed to open " + lock_path().string() + ": " + os_error(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        return make_error("Failed to lock " + lock_path().string() + ": " + os_error(error));
    }
    lock_fd_ = fd;
    // What an ended holder wrote no longer holds; later starts wait for this process's record.
    (void)!::ftruncate(fd, 0);
    return true;
}

void SingleInstance::unlock() {
    if (lock_fd_ < 0) return;
    ::close(lock_fd_);
    lock_fd_ = -1;
}

void SingleInstance::write_record() {
    if (lock_fd_ < 0) return;
    QJsonObject object;
    object.insert("pid", static_cast<qint64>(::getpid()));
    if (server_) {
        object.insert("socket", qpath(socket_path()));
    } else {
        object.insert("listenError", QString::fromStdString(listen_error_.value_or("not listening")));
    }
    // Written in place: the lock belongs to this very file, so it is never replaced. A reader
    // that meets it half written reads again.
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (::ftruncate(lock_fd_, 0) != 0 || ::pwrite(lock_fd_, text.constData(), static_cast<size_t>(text.size()), 0) !=
                                             static_cast<ssize_t>(text.size())) {
        log_warn(lc_lib, "Failed to write " + lock_path().string() + ": " + os_error(errno) +
                             "; later starts cannot find this instance's socket");
    }
}

Result<void> SingleInstance::listen() {
    if (socket_folder_.empty()) return make_error("No folder for the single-instance socket");
    if (!socket_path_) return make_error(socket_path_.error());
    const QString path = qpath(socket_path());
    // With the lock held, a socket there is one that an ended instance left behind.
    QLocalServer::removeServer(path);
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, [this] { accept_connections(); });
    if (!server->listen(path)) {
        std::string error = "Failed to listen on the single-instance socket " + path.toStdString() + ": " +
                            server->errorString().toStdString();
        delete server;
        return make_error(error);
    }
    server_ = server;
    return success();
}

Result<void> SingleInstance::hand_over(const QStringList& arguments, std::chrono::milliseconds answer_wait) {
    // The instance that holds the lock may not have said yet where it listens: it is starting
    // too. Its record is read again on every try.
    auto running = [this](const std::optional<InstanceRecord>& record) {
        std::string text =
            std::string(kProductTitle) + " is already running for the data folder " + data_folder_.string();
        if (record) text += " (pid " + std::to_string(record->pid) + ")";
        return text;
    };
    QLocalSocket socket;
    QElapsedTimer waited;
    waited.start();
    std::optional<InstanceRecord> record;
    std::string why;
    for (;;) {
        record = read_instance_record(lock_path());
        if (record && record->listen_error) {
            return make_error(running(record) + " but does not answer later starts: " + *record->listen_error);
        }
        if (record && record->socket) {
            const QString path = qpath(*record->socket);
            // Only a process of this user is handed anything: checked below, once connected.
            socket.connectToServer(path);
            if (socket.waitForConnected(1000)) break;
            why = "it does not answer on " + record->socket->string() + ": " + socket.errorString().toStdString();
            socket.abort();
        } else {
            why = "it does not answer: it has not said where it listens in " + lock_path().string();
        }
        if (waited.elapsed() >= answer_wait.count()) {
            return make_error(running(record) + ", but " + why + "; this start ends");
        }
        QThread::msleep(100);
    }
    const std::string path = record->socket->string();
    auto uid = peer_uid(static_cast<int>(socket.socketDescriptor()));
    if (!uid) return std::move(uid).take_error();
    if (*uid != ::geteuid()) {
        socket.abort();
        return make_error("The single-instance socket " + path + " is held by another account (uid " + uid_text(*uid) +
                          "); the command line is not handed over");
    }
    socket.write(QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact));
    socket.write("\n");
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(2000)) {
    }
    if (socket.bytesToWrite() > 0) {
        return make_error("Failed to hand the command line over on " + path + ": " +
                          socket.errorString().toStdString());
    }
    socket.disconnectFromServer();
    return success();
}

void SingleInstance::accept_connections() {
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket* socket = server_->nextPendingConnection();
        auto uid = peer_uid(static_cast<int>(socket->socketDescriptor()));
        if (!uid || *uid != ::geteuid()) {
            log_warn(lc_lib, uid ? "Refused a start handed over by another account (uid " + uid_text(*uid) + ")"
                                 : "Refused a start handed over by an unknown account: " + uid.error());
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_command_lines(socket); });
        // What arrived before the connection was taken.
        if (socket->bytesAvailable() > 0) read_command_lines(socket);
    }
}

void SingleInstance::read_command_lines(QLocalSocket* socket) {
    while (socket->canReadLine()) {
        QByteArray line = socket->readLine();
        QJsonDocument doc = QJsonDocument::fromJson(line);
        QStringList args;
        for (const auto& v : doc.array()) args << v.toString();
        if (on_second_start_) on_second_start_(args);
    }
    if (socket->bytesAvailable() > static_cast<qint64>(kMaxCommandLine)) {
        log_warn(lc_lib,
                 "Dropped a handed-over command line longer than " + std::to_string(kMaxCommandLine) + " bytes");
        socket->abort();
    }
}

}  // namespace tembra
