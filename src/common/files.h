#pragma once
// Whole-file reads and replacements.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tembra {

enum class FileMode { Ordinary, Private };

// Replaces `path` whole: the bytes go to a new temporary file in the same folder (mode 0600 from
// creation when Private, else the process's default), are flushed to disk, and the file is
// renamed over `path`; then the folder is flushed too, so that the rename itself is on disk and
// a power cut cannot bring the old file back. A crash or a full disk leaves either the old file
// or the new one, never half of one (a crash may leave the temporary file, see
// `remove_interrupted_writes`). The error is the operating system's text.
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
