#include "private_cups.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/runtime.h"

namespace tembra::testing {

namespace fs = std::filesystem;

// A program started with fork and exec, its standard output and error written to a file.
// Not QProcess: Qt starts a child as vfork does, in this process's memory on a stack carved out
// of the calling thread's until it execs, and ThreadSanitizer books what that child touches to the
// calling thread; a later frame on the same stack is then reported as racing with it.
class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> start(const std::string& program, const std::vector<std::string>& args,
                                                       const fs::path& output) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return make_error(output.string() + ": " + std::strerror(errno));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only what is safe between fork and exec in a process with threads.
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        const int fork_error = errno;
        ::close(out);
        if (pid < 0) return make_error(std::string("fork: ") + std::strerror(fork_error));
        std::unique_ptr<ChildProcess> child(new ChildProcess());
        child->pid_ = pid;
        child->output_ = output;
        return child;
    }

    ~ChildProcess() { kill(); }

    bool running() {
        if (exited_) return false;
        const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
        if (got == pid_ || (got < 0 && errno == ECHILD)) exited_ = true;
        return !exited_;
    }

    // Whether the child has ended within the limit.
    bool wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void signal(int number) {
        if (running()) ::kill(pid_, number);
    }

    // Ends the child at once and reaps it.
    void kill() {
        signal(SIGKILL);
        wait_for_exit(std::chrono::seconds(5));
    }

    // Ended by exit with status 0.
    bool succeeded() const { return exited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

    std::string output() const {
        std::ifstream in(output_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    fs::path output_;
};

namespace {

// CUPS installs its tools partly in /usr/sbin, which is not always on PATH.
QString find_tool(const std::string& name) {
    QString found = QStandardPaths::findExecutable(QString::fromStdString(name));
    if (found.isEmpty()) {
        found = QStandardPaths::findExecutable(QString::fromStdString(name), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
    }
    return found;
}

// libcups keeps its server per thread, and the threads of the runtime's blocking pool outlive
// a test: one that talked to the scheduler of an earlier test would keep asking that one. The
// pool ends its idle threads once it has no work, so the next blocking call runs on a new
// thread that reads CUPS_SERVER afresh.
Result<void> renew_blocking_pool() {
    if (!Runtime::instance().blocking_pool()->waitForDone(10000)) {
        return make_error("the runtime's blocking pool is still busy with the work of an earlier test");
    }
    return success();
}

std::string package_of(const std::string& tool) { return tool == "cupsd" ? "cups-daemon" : "cups-client"; }

Result<void> write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return make_error("cannot write " + path.string());
    return success();
}

Result<void> make_dir(const fs::path& path, mode_t mode, std::optional<gid_t> group = std::nullopt) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return make_error("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    if (group && ::chown(path.c_str(), 0, *group) != 0) {
        return make_error("cannot give " + path.string() + " to the group lp: " + std::strerror(errno));
    }
    // mkdir is subject to the umask; the backends need these exact bits.
    if (::chmod(path.c_str(), mode) != 0) {
        return make_error("cannot set the mode of " + path.string() + ": " + std::strerror(errno));
    }
    return success();
}

bool socket_answers(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

Result<std::unique_ptr<PrivateCups>> PrivateCups::start() {
    std::unique_ptr<PrivateCups> cups(new PrivateCups());
    if (auto prepared = cups->prepare(); !prepared) return std::move(prepared).take_error();
    if (auto launched = cups->launch(); !launched) return std::move(launched).take_error();
    return cups;
}

Result<void> PrivateCups::prepare() {
    if (::geteuid() != 0) {
        return make_error("the private CUPS scheduler needs to run as root (its backends run as lp)");
    }
    group* lp = ::getgrnam("lp");
    if (lp == nullptr) return make_error("the group lp does not exist (install the Debian package cups-daemon)");

    // The socket path must fit in sockaddr_un, so the folder lives directly under /tmp.
    std::string pattern = "/tmp/tembra-cups-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return make_error(std::string("cannot create the scheduler's folder: ") + std::strerror(errno));
    }
    root_ = pattern;
    // Backends run as lp and must reach the spool through this folder.
    for (auto [sub, mode] : {std::pair<const char*, mode_t>{"", 0755},
                             {"etc", 0755},
                             {"state", 0755},
                             {"cache", 0755},
                             {"log", 0755},
                             {"home", 0700}}) {
        if (auto made = make_dir(root_ / sub, mode); !made) return made;
    }
    if (auto made = make_dir(root_ / "spool", 0710, lp->gr_gid); !made) return made;
    if (auto made = make_dir(root_ / "spool" / "tmp", 01770, lp->gr_gid); !made) return made;

    const std::string r = root_.string();
    std::string cupsd_conf = "Listen " + r +
                             "/cups.sock\n"
                             "Browsing No\n"
                             "WebInterface No\n"
                             "LogLevel info\n"
                             "<Location />\n"
                             "  Order allow,deny\n"
                             "  Allow all\n"
                             "</Location>\n";
    std::string files_conf = "ServerRoot " + r +
                             "/etc\n"
                             "StateDir " +
                             r +
                             "/state\n"
                             "CacheDir " +
                             r +
                             "/cache\n"
                             "RequestRoot " +
                             r +
                             "/spool\n"
                             "TempDir " +
                             r +
                             "/spool/tmp\n"
                             "AccessLog " +
                             r +
                             "/log/access_log\n"
                             "ErrorLog " +
                             r +
                             "/log/error_log\n"
                             "PageLog " +
                             r +
                             "/log/page_log\n"
                             "Printcap " +
                             r +
                             "/printcap\n"
                             "ServerBin /usr/lib/cups\n"
                             "DataDir /usr/share/cups\n"
                             "User lp\n"
                             "Group lp\n"
                             "SystemGroup root\n";
    base_conf_ = cupsd_conf;
    if (auto written = write_text(root_ / "etc" / "cupsd.conf", cupsd_conf); !written) return written;
    if (auto written = write_text(root_ / "etc" / "cups-files.conf", files_conf); !written) return written;
    return success();
}

Result<void> PrivateCups::launch() {
    QString cupsd = find_tool("cupsd");
    if (cupsd.isEmpty()) {
        return make_error("cupsd was not found: install the Debian packages cups-daemon and cups-client");
    }
    // Raw queues on socket:// devices need the socket backend, which the package cups installs.
    if (::access("/usr/lib/cups/backend/socket", X_OK) != 0) {
        return make_error("the CUPS backend /usr/lib/cups/backend/socket is missing: install the Debian package cups");
    }

    auto set_env = [this](const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    };
    set_env("CUPS_SERVER", socket_path());
    set_env("HOME", (root_ / "home").string());
    set_env("LPDEST", std::nullopt);
    set_env("PRINTER", std::nullopt);
    // This thread may have talked to another scheduler before: forget its server.
    cupsSetServer(nullptr);
    if (auto fresh = renew_blocking_pool(); !fresh) return fresh;

    auto started = ChildProcess::start(
        cupsd.toStdString(),
        {"-f", "-c", (root_ / "etc" / "cupsd.conf").string(), "-s", (root_ / "etc" / "cups-files.conf").string()},
        root_ / "log" / "cupsd.out");
    if (!started) return make_error("cupsd did not start: " + started.error());
    cupsd_ = std::move(*started);
    for (int i = 0; i < 200; ++i) {
        if (socket_answers(socket_path())) return success();
        if (cupsd_->wait_for_exit(std::chrono::milliseconds(50))) {
            return make_error("cupsd ended at start-up: " + cupsd_->output() + "\n" + error_log());
        }
    }
    return make_error("cupsd did not open its socket within 10 seconds\n" + error_log());
}

PrivateCups::~PrivateCups() {
    stop();
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
    cupsSetServer(nullptr);
    (void)renew_blocking_pool();
    if (!root_.empty()) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

void PrivateCups::stop() {
    if (!cupsd_ || !cupsd_->running()) return;
    cupsd_->signal(SIGTERM);
    // A frozen scheduler takes the TERM once it runs again.
    cupsd_->signal(SIGCONT);
    if (!cupsd_->wait_for_exit(std::chrono::seconds(10))) cupsd_->kill();
}

Result<void> PrivateCups::start_again() {
    if (cupsd_ && cupsd_->running()) return make_error("the scheduler is still running");
    return launch();
}

void PrivateCups::crash() {
    if (!cupsd_ || !cupsd_->running()) return;
    cupsd_->signal(SIGKILL);
    (void)cupsd_->wait_for_exit(std::chrono::seconds(10));
}

Result<void> PrivateCups::restart_with(const std::vector<std::string>& directives) {
    stop();
    std::string conf = base_conf_;
    for (const auto& line : directives) conf += line + "\n";
    if (auto written = write_text(root_ / "etc" / "cupsd.conf", conf); !written) return written;
    return launch();
}

void PrivateCups::freeze() {
    if (cupsd_) cupsd_->signal(SIGSTOP);
}

void PrivateCups::thaw() {
    if (cupsd_) cupsd_->signal(SIGCONT);
}

std::string PrivateCups::socket_path() const { return (root_ / "cups.sock").string(); }

std::string PrivateCups::error_log() const {
    std::ifstream in(root_ / "log" / "error_log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Result<std::string> PrivateCups::run_tool(const std::string& tool, const std::vector<std::string>& args) {
    QString program = find_tool(tool);
    if (program.isEmpty()) {
        return make_error(tool + " was not found: install the Debian package " + package_of(tool));
    }
    auto process = ChildProcess::start(program.toStdString(), args, root_ / "log" / (tool + ".out"));
    if (!process) return make_error(tool + " did not start: " + process.error());
    if (!(*process)->wait_for_exit(std::chrono::seconds(30))) {
        (*process)->kill();
        return make_error(tool + " did not finish");
    }
    std::string output = (*process)->output();
    if (!(*process)->succeeded()) return make_error(tool + " failed: " + output);
    return output;
}

Result<void> PrivateCups::add_raw_queue(const std::string& name, const std::string& device_uri,
                                        const std::vector<std::string>& extra) {
    std::vector<std::string> args{"-p", name, "-v", device_uri, "-m", "raw", "-E"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto ran = run_tool("lpadmin", args);
    if (!ran) return std::move(ran).take_error();
    return success();
}

Result<void> PrivateCups::set_default(const std::string& name) {
    auto ran = run_tool("lpadmin", {"-d", name});
    if (!ran) return std::move(ran).take_error();
    return success();
}

std::vector<SchedulerOutage> scheduler_outages() {
    return {
        {"halted", [](PrivateCups& cups) { cups.freeze(); },
         [](PrivateCups& cups) -> Result<void> {
             cups.thaw();
             return success();
         }},
        {"gone", [](PrivateCups& cups) { cups.stop(); }, [](PrivateCups& cups) { return cups.start_again(); }},
    };
}

namespace {

// A TCP socket bound to `port` of 127.0.0.1 (0: a free one), listening when asked; -1 when it
// cannot be had. `bound` is the port it got.
int bind_loopback(std::uint16_t port, bool listening, std::uint16_t& bound) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || (listening && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

CaptureListener::CaptureListener() { open(0); }

CaptureListener::CaptureListener(std::uint16_t port) { open(port); }

void CaptureListener::open(std::uint16_t port) {
    fd_ = bind_loopback(port, true, port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
}

CaptureListener::~CaptureListener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string CaptureListener::device_uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

void CaptureListener::serve() {
    while (!stopping_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (const long long delay = job_delay_ms_; delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        const std::size_t rate = read_rate_;
        if (rate > 0) {
            // A small window, so that the sender waits for the slow reads.
            const int window = 16 * 1024;
            ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        }
        // A twentieth of the rate every 50 ms.
        const std::size_t slice = rate > 0 ? std::max<std::size_t>(1, rate / 20) : 65536;
        std::string bytes;
        char buffer[65536];
        bool finished = false;
        while (!stopping_) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ssize_t n = ::read(client, buffer, std::min(sizeof(buffer), slice));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                finished = n == 0;
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(client);
        if (finished) {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(bytes));
            changed_.notify_all();
        }
    }
}

std::optional<std::string> CaptureListener::next_job(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !jobs_.empty(); })) return std::nullopt;
    std::string job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

std::size_t CaptureListener::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

// Bound but not listening: a connection to the port is refused, as by a printer that is off.
RefusingPort::RefusingPort() { fd_ = bind_loopback(0, false, port_); }

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::device_uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

std::unique_ptr<CaptureListener> RefusingPort::open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return std::make_unique<CaptureListener>(port_);
}

}  // namespace tembra::testing
