#pragma once
// Whole-file reads and replacements.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tembra {

enum class FileMode { Ordinary, Private };

// The name of the temporary file that `replace_file` writes beside its target: "." and the
// target's name, `marker`, then a random tag of `length` characters from `alphabet`.
struct TempFileName {
    std::string_view marker;
    std::string_view alphabet;
    std::size_t length;
};

// The temporary files of `write_file_atomic`: ".NAME.tmp-" and 16 lower-case hexadecimal digits.
inline constexpr TempFileName kWriteTempName{".tmp-", "0123456789abcdef", 16};

struct ReplaceFileOptions {
    TempFileName temp_name = kWriteTempName;
    // The new file's mode from its creation, less the umask: 0600 keeps a secret private from
    // its first byte.
    mode_t create_mode = 0666;
    // The mode the new file is given once written, exactly (the umask does not apply), before it
    // replaces the target.
    std::optional<mode_t> final_mode;
    // Checks the new file once it is on disk, before it replaces the target; its error is the
    // answer, and the target stays as it was.
    std::function<Result<void>(const std::filesystem::path& written)> check;
};

// Replaces `target` whole: the bytes go to a new file created exclusively beside it (see
// `ReplaceFileOptions`), are flushed to disk, are checked, and the file is renamed over
// `target`; then the folder is flushed too, so that the rename itself is on disk and a power cut
// cannot bring the old file back (a file system that cannot flush a folder has nothing to flush).
// On a failure before the rename the new file is removed and the target stays as it was; a crash
// leaves either the old file or the new one, never half of one, and may leave the temporary
// file. Blocks. The error is the operating system's text, or the check's.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                          const ReplaceFileOptions& options);

// Replaces `path` whole with `replace_file`: mode 0600 from creation when Private, else the
// process's default; a temporary file that a crash leaves is one `remove_interrupted_writes`
// removes. The error is the operating system's text.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileMode mode = FileMode::Ordinary);

// Reads a whole file; absent when it does not exist; the error is the operating system's text.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Creates the folder and its parents; the error is the operating system's text.
Result<void> create_dirs(const std::filesystem::path& dir);

// Creates a folder that only its owner may enter (0700): missing parents get the process's
// default mode, the folder itself 0700 from creation. An existing folder is left as it is.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Removes the temporary files that `write_file_atomic` leaves in `dir` when the process ends
// in the middle of a write (".NAME.tmp-" and 16 lower-case hexadecimal digits); nothing else is
// touched. Answers the names removed. Call it only while no write into `dir` can be under way.
std::vector<std::string> remove_interrupted_writes(const std::filesystem::path& dir);

// The operating system's text for an errno value, as "{text} (os error {n})".
std::string os_error_text(int err);

}  // namespace tembra
