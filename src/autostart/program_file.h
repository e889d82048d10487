#pragma once
// The file this program runs from, for the two things that start it or replace it: launch at
// login and the updater. `APPIMAGE` is inherited by everything that a program started from an
// AppImage starts, so it names this program's own file only while the program runs inside the
// image's mount point `APPDIR` (the AppImage runtime sets both for the program it mounts).

#include <filesystem>
#include <optional>
#include <string>

#include "common/log.h"

namespace tembra {

struct ProgramFile {
    // `APPIMAGE` when it counts, else the executable as given.
    std::filesystem::path path;
    // Why `APPIMAGE` was set (and not empty) but did not count; empty otherwise.
    std::string appimage_ignored;
};

// The two variables as the environment gave them at start (absent when unset).
struct AppImageEnvironment {
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;

    // The raw values that `resolve_program_file` takes (null when unset).
    const char* appimage_value() const { return appimage ? appimage->c_str() : nullptr; }
    const char* appdir_value() const { return appdir ? appdir->c_str() : nullptr; }

    bool operator==(const AppImageEnvironment&) const = default;
};

// `appimage` and `appdir` are the variables' raw values (null when unset; empty counts as
// unset). `APPIMAGE` counts only when it is valid UTF-8, `APPDIR` is set and the executable's
// real path lies inside `APPDIR`'s real path.
ProgramFile resolve_program_file(const std::filesystem::path& executable, const char* appimage, const char* appdir);

// Whether `inner` lies strictly inside the folder `outer`, compared component by component
// ("/tmp/.mount_ab" does not hold "/tmp/.mount_abc/x").
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tembra
