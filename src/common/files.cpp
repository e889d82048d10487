#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/encoding.h"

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
    // A new file beside the target: exclusive, with an unpredictable name, mode 0600 from
    // creation for private files and the process's default (0666 less the umask) otherwise.
    std::string templ;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char tag[8];
        if (!secure_random(tag, sizeof tag)) return make_error("no random source");
        templ = (path.parent_path() /
                 ("." + path.filename().string() + ".tmp-" +
                  hex_lower(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag))))
                    .string();
        fd = ::open(templ.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    mode == FileMode::Private ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return make_error(os_error_text(errno));
    }
    if (fd < 0) return make_error(os_error_text(EEXIST));
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(templ.c_str());
        return make_error(os_error_text(err));
    };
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
