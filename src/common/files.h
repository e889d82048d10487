#pragma once
// Whole-file reads and replacements.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tembra {

enum class FileMode { Ordinary, Private };

// Replaces `path` whole: the bytes go to a new temporary file in the same folder (mode 0600 from
// creation when Private, else the process's default), are flushed to disk, and the file is
// renamed over `path`. A crash or a
// full disk leaves either the old file or the new one, never half of one. The error is the
// operating system's text.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileMode mode = FileMode::Ordinary);

// Reads a whole file; absent when it does not exist; the error is the operating system's text.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Creates the folder and its parents; the error is the operating system's text.
Result<void> create_dirs(const std::filesystem::path& dir);

// The operating system's text for an errno value, as "{text} (os error {n})".
std::string os_error_text(int err);

}  // namespace tembra
