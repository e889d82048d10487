#include "shell/single_instance.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

SingleInstance::SingleInstance(std::filesystem::path folder, SecondStartHandler on_second_start, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), on_second_start_(std::move(on_second_start)) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
    unlock();
}

std::filesystem::path SingleInstance::socket_path() const { return folder_ / (std::string(kIdentifier) + ".sock"); }

std::filesystem::path SingleInstance::lock_path() const { return folder_ / (std::string(kIdentifier) + ".lock"); }

Result<SingleInstance::Start> SingleInstance::start(const QStringList& arguments,
                                                    std::chrono::milliseconds answer_wait) {
    auto locked = try_lock();
    if (!locked) return std::move(locked).take_error();
    if (*locked) {
        // Holding the lock makes this the only instance, listening or not: it runs on (a shop
        // without its agent prints nothing), and later starts that get no answer end.
        if (auto listening = listen(); !listening) listen_error_ = listening.error();
        return Start::First;
    }
    if (auto handed = hand_over(arguments, answer_wait); !handed) return std::move(handed).take_error();
    return Start::HandedOver;
}

Result<void> SingleInstance::take() {
    auto locked = try_lock();
    if (!locked) return std::move(locked).take_error();
    if (!*locked) return make_error("Another instance holds " + lock_path().string());
    return listen();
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
    // ends, however it ends, and two starts at the same moment cannot both take it.
    int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (fd < 0) return make_error("Failed to open " + lock_path().string() + ": " + os_error(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return false;
        return make_error("Failed to lock " + lock_path().string() + ": " + os_error(error));
    }
    lock_fd_ = fd;
    return true;
}

void SingleInstance::unlock() {
    if (lock_fd_ < 0) return;
    ::close(lock_fd_);
    lock_fd_ = -1;
}

Result<void> SingleInstance::listen() {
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
    const QString path = qpath(socket_path());
    // The instance that holds the lock may not be listening yet: it is starting too.
    QLocalSocket socket;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        socket.connectToServer(path);
        if (socket.waitForConnected(1000)) break;
        if (waited.elapsed() >= answer_wait.count()) {
            return make_error("Another instance holds " + lock_path().string() + " but does not answer on " +
                              path.toStdString() + ": " + socket.errorString().toStdString());
        }
        socket.abort();
        QThread::msleep(100);
    }
    auto uid = peer_uid(static_cast<int>(socket.socketDescriptor()));
    if (!uid) return std::move(uid).take_error();
    if (*uid != ::geteuid()) {
        socket.abort();
        return make_error("The single-instance socket " + path.toStdString() + " is held by another account (uid " +
                          uid_text(*uid) + "); the command line is not handed over");
    }
    socket.write(QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact));
    socket.write("\n");
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(2000)) {
    }
    if (socket.bytesToWrite() > 0) {
        return make_error("Failed to hand the command line over on " + path.toStdString() + ": " +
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
