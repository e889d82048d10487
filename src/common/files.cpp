#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tembra {

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Result<void> create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return make_error(os_error_text(ec.value()));
    return success();
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
    std::string templ = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(templ.data());  // created 0600
    if (fd < 0) return make_error(os_error_text(errno));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(templ.c_str());
        return make_error(os_error_text(err));
    };
    if (mode == FileMode::Ordinary && ::fchmod(fd, 0644) != 0) return fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(templ.c_str());
        return make_error(os_error_text(err));
    }
    if (::rename(templ.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(templ.c_str());
        return make_error(os_error_text(err));
    }
    return success();
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return make_error(os_error_text(errno));
    }
    std::string out;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return make_error(os_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

}  // namespace tembra
