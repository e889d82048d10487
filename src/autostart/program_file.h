#pragma once
// The file this program runs from, for the two things that start it or replace it: launch at
// login and the updater. `APPIMAGE` is inherited by everything that a program started from an
// AppImage starts, so it names this program's own file only while the program runs inside the
// image's mount point `APPDIR` (the AppImage runtime sets both for the program it mounts).

#include <filesystem>
#include <string>

#include "common/log.h"

namespace tembra {

struct ProgramFile {
    // `APPIMAGE` when it counts, else the executable as given.
    std::filesystem::path path;
    // Why `APPIMAGE` was set (and not empty) but did not count; empty otherwise.
    std::string appimage_ignored;
};

// `appimage` and `appdir` are the variables' raw values (null when unset; empty counts as
// unset). `APPIMAGE` counts only when it is valid UTF-8, `APPDIR` is set and the executable's
// real path lies inside `APPDIR`'s real path.
ProgramFile resolve_program_file(const std::filesystem::path& executable, const char* appimage, const char* appdir);

// Whether `inner` lies strictly inside the folder `outer`, compared component by component
// ("/tmp/.mount_ab" does not hold "/tmp/.mount_abc/x").
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace tembra
