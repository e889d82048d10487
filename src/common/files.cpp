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

Result<void> create_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return success();
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return make_error(os_error_text(ec.value()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(os_error_text(errno));
    if (!std::filesystem::is_directory(dir, ec)) return make_error(os_error_text(ENOTDIR));
    return success();
}

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempTagDigits = 16;

// ".NAME.tmp-" followed by the 16 hexadecimal digits of the random tag.
bool is_interrupted_write_name(std::string_view name) {
    if (name.size() < 1 + 1 + kTempMarker.size() + kTempTagDigits || name.front() != '.') return false;
    std::string_view tag = name.substr(name.size() - kTempTagDigits);
    for (char c : tag) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    std::string_view rest = name.substr(0, name.size() - kTempTagDigits);
    return rest.size() > 1 + kTempMarker.size() && rest.substr(rest.size() - kTempMarker.size()) == kTempMarker;
}

// Flushes the folder's entries (a rename into it) to disk. A file system that cannot flush a
// folder (EINVAL) has nothing to flush.
Result<void> sync_folder(const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) return make_error(os_error_text(err));
    return success();
}

}  // namespace

std::vector<std::string> remove_interrupted_writes(const std::filesystem::path& dir) {
    std::vector<std::string> removed;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_interrupted_write_name(name)) continue;
        // Only plain files: a link or a folder of that name is not one of ours.
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
    }
    return removed;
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
    return sync_folder(path.parent_path());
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
