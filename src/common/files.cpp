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

// ".NAME.tmp-" followed by the 16 hexadecimal digits of the random tag.
bool is_interrupted_write_name(std::string_view name) {
    const std::string_view marker = kWriteTempName.marker;
    const std::size_t length = kWriteTempName.length;
    if (name.size() < 1 + 1 + marker.size() + length || name.front() != '.') return false;
    std::string_view tag = name.substr(name.size() - length);
    if (tag.find_first_not_of(kWriteTempName.alphabet) != std::string_view::npos) return false;
    std::string_view rest = name.substr(0, name.size() - length);
    return rest.size() > 1 + marker.size() && rest.substr(rest.size() - marker.size()) == marker;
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

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const ReplaceFileOptions& options) {
    // A new file beside the target: exclusive, with an unpredictable name.
    const TempFileName& name = options.temp_name;
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::string tag(name.length, '\0');
        if (!secure_random(tag.data(), tag.size())) return make_error("no random source");
        for (char& c : tag) c = name.alphabet[static_cast<unsigned char>(c) % name.alphabet.size()];
        temp = target.parent_path() / ("." + target.filename().string() + std::string(name.marker) + tag);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.create_mode);
        if (fd < 0 && errno != EEXIST) return make_error(os_error_text(errno));
    }
    if (fd < 0) return make_error(os_error_text(EEXIST));
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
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
    if (options.final_mode && ::fchmod(fd, *options.final_mode) != 0) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (options.check) {
        if (auto checked = options.check(temp); !checked) {
            ::unlink(temp.c_str());
            return checked;
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    return sync_folder(target.parent_path());
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileMode mode) {
    ReplaceFileOptions options;
    options.create_mode = mode == FileMode::Private ? 0600 : 0666;
    return replace_file(path, bytes, options);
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
