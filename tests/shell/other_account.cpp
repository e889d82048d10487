#include "shell/other_account.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/test_support.h"

namespace tembra::testing {

namespace {

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// In the forked child: only system calls from here on.
bool become_other_account() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0;
}

}  // namespace

bool can_be_another_account() { return ::geteuid() == 0; }

OtherAccountListener::OtherAccountListener(const std::filesystem::path& path) {
    sockaddr_un addr = address_of(path);
    int data[2];
    int ready[2];
    if (::pipe(data) != 0) return;
    if (::pipe(ready) != 0) {
        ::close(data[0]);
        ::close(data[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(data[0]);
        ::close(ready[0]);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        ::chmod(addr.sun_path, 0777);
        // The uid a connecting process sees is the one the socket listened with.
        if (!become_other_account() || ::listen(s, 8) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        ::close(ready[1]);
        for (;;) {
            int c = ::accept(s, nullptr, nullptr);
            if (c < 0) continue;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(data[1], buf, static_cast<size_t>(n));
            ::close(c);
        }
    }
    ::close(data[1]);
    ::close(ready[1]);
    data_ = data[0];
    if (pid_ > 0) {
        char byte = 0;
        listening_ = ::read(ready[0], &byte, 1) == 1;
    }
    ::close(ready[0]);
}

OtherAccountListener::~OtherAccountListener() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (data_ >= 0) ::close(data_);
}

std::string OtherAccountListener::received(std::chrono::milliseconds settle) {
    if (data_ < 0) return received_;
    pollfd p{data_, POLLIN, 0};
    int wait_ms = static_cast<int>(settle.count());
    while (::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN)) {
        char buf[4096];
        ssize_t n = ::read(data_, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
        wait_ms = 50;
    }
    return received_;
}

int send_as_other_account(const std::filesystem::path& path, const std::string& line,
                          std::chrono::milliseconds timeout) {
    sockaddr_un addr = address_of(path);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!become_other_account()) ::_exit(3);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        // The other end may have closed already: that is an answer too.
        ::signal(SIGPIPE, SIG_IGN);
        (void)!::write(s, line.data(), line.size());
        char buf[256];
        while (::read(s, buf, sizeof buf) > 0) {
        }
        ::_exit(0);
    }
    if (pid < 0) return -1;
    int status = 0;
    bool ended = spin_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tembra::testing
