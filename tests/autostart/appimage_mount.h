#pragma once
// The folders of an AppImage that the runtime has mounted, for the cases of which file the
// program runs from: the mount point (`APPDIR`) with the program inside, a folder beside it
// whose name the mount point's name begins, a program elsewhere, and links that lead into the
// mount point and out of it.

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace tembra::testing {

struct AppImageMount {
    TempDir dir;
    std::filesystem::path appdir = dir.path() / "mount_ab";
    std::filesystem::path inside = appdir / "usr/bin/tembra-printer-client";
    // "mount_ab" begins "mount_abc": inside it as text, not as a folder.
    std::filesystem::path beside = dir.path() / "mount_abc/usr/bin/tembra-printer-client";
    std::filesystem::path elsewhere = dir.path() / "opt/tembra-printer-client";
    std::filesystem::path appdir_link = dir.path() / "link-to-mount";        // -> appdir
    std::filesystem::path link_in = dir.path() / "bin/tembra-printer-client";  // -> inside
    std::filesystem::path link_out = appdir / "usr/bin/escape";              // -> elsewhere

    AppImageMount() {
        namespace fs = std::filesystem;
        for (const auto& file : {inside, beside, elsewhere}) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "program";
        }
        fs::create_directory_symlink(appdir, appdir_link);
        fs::create_directories(link_in.parent_path());
        fs::create_symlink(inside, link_in);
        fs::create_symlink(elsewhere, link_out);
    }
};

}  // namespace tembra::testing
