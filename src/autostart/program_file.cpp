/*
 * Picks the file that launch at login should start on Linux. The APPIMAGE value is used only when
 * the canonical executable lies strictly inside the canonical APPDIR; in every other case the
 * executable is used. When APPIMAGE was set but rejected, appimage_ignored records why so that a
 * caller can warn.
 */
#include "autostart/program_file.h"

#include <system_error>

#include "common/files.h"
#include "common/text.h"

namespace tembra {

// Compares paths component by component and needs inner to be strictly longer. For example,
// "/a/app/usr/bin/x" lies inside "/a/app", while "/a/app" itself and "/a/application" do not.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end();
}

ProgramFile resolve_program_file(const std::filesystem::path& executable, const char* appimage, const char* appdir) {
    ProgramFile file{executable, {}};
    // An unset or empty APPIMAGE is not an error and leaves no message.
    if (!appimage || !*appimage) return file;
    auto ignore = [&](std::string why) {
        file.appimage_ignored = "APPIMAGE=" + utf8_lossy(appimage) + " is not this program's file: " + why;
        return file;
    };
    if (!is_valid_utf8(appimage)) return ignore("it is not valid UTF-8");
    if (!appdir || !*appdir) return ignore("APPDIR is not set, so the program does not run from an AppImage");
    std::error_code ec;
    // canonical resolves symlinks and fails for a path that does not exist.
    auto dir = std::filesystem::canonical(appdir, ec);
    if (ec) return ignore("APPDIR=" + utf8_lossy(appdir) + " cannot be resolved: " + os_error_text(ec.value()));
    auto exe = std::filesystem::canonical(executable, ec);
    if (ec) {
        return ignore("the executable " + utf8_lossy(executable.native()) +
                      " cannot be resolved: " + os_error_text(ec.value()));
    }
    if (!lies_inside(exe, dir)) {
        return ignore("the executable " + utf8_lossy(exe.native()) + " does not lie inside APPDIR " +
                      utf8_lossy(dir.native()));
    }
    // The APPIMAGE value is used exactly as given, without resolving it.
    file.path = appimage;
    return file;
}

}  // namespace tembra
