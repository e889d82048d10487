#pragma once
// The folders of an AppImage that the runtime has mounted, for the cases of which file the
// program runs from: the mount point (`APPDIR`) with the program inside, a folder beside it
// whose name the mount point's name begins, a program elsewhere, and links that lead into the
// mount point and out of it.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace tembra::testing {

// What a row of a table over those cases sets APPIMAGE and APPDIR to, and where the program runs.
enum class AppImageVar { File, NotUtf8Name, NotUtf8Ending, Unset, Empty };
enum class AppDirVar { Mount, MountSlash, Link, Unset, Empty, TheProgram, Gone };
enum class Exe { Inside, LinkIn, Elsewhere, Beside, LinkOut, Missing };

struct AppImageRow {
    const char* name;
    AppImageVar appimage;
    AppDirVar appdir;
    Exe exe;
    bool counts;      // APPIMAGE names the file to start
    const char* why;  // the reason a set APPIMAGE is ignored; none: no warning
};

struct AppImageMount {
    TempDir dir;
    std::filesystem::path appdir = dir.path() / "mount_ab";
    std::filesystem::path inside = appdir / "usr/bin/tembra-printer-client";
    // "mount_ab" begins "mount_abc": inside it as text, not as a folder.
    std::filesystem::path beside = dir.path() / "mount_abc/usr/bin/tembra-printer-client";
    std::filesystem::path elsewhere = dir.path() / "opt/tembra-printer-client";
    std::filesystem::path appdir_link = dir.path() / "link-to-mount";          // -> appdir
    std::filesystem::path link_in = dir.path() / "bin/tembra-printer-client";  // -> inside
    std::filesystem::path link_out = appdir / "usr/bin/escape";                // -> elsewhere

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

    // A set APPIMAGE ends in ".tag", so that each row's text, and so its warning, is its own.
    std::optional<std::string> appimage(AppImageVar v, const std::string& tag) const {
        const std::string file = (dir.path() / "Tembra.AppImage").string();
        switch (v) {
            case AppImageVar::File: return file + "." + tag;
            case AppImageVar::NotUtf8Name: return (dir.path() / "\xff.AppImage").string() + "." + tag;
            case AppImageVar::NotUtf8Ending: return file + "\xff." + tag;
            case AppImageVar::Unset: return std::nullopt;
            case AppImageVar::Empty: return "";
        }
        return std::nullopt;
    }
    std::optional<std::string> appdir_value(AppDirVar v) const {
        switch (v) {
            case AppDirVar::Mount: return appdir.string();
            case AppDirVar::MountSlash: return appdir.string() + "/";
            case AppDirVar::Link: return appdir_link.string();
            case AppDirVar::Unset: return std::nullopt;
            case AppDirVar::Empty: return "";
            case AppDirVar::TheProgram: return inside.string();
            case AppDirVar::Gone: return (dir.path() / "gone").string();
        }
        return std::nullopt;
    }
    std::filesystem::path exe(Exe v) const {
        switch (v) {
            case Exe::Inside: return inside;
            case Exe::LinkIn: return link_in;
            case Exe::Elsewhere: return elsewhere;
            case Exe::Beside: return beside;
            case Exe::LinkOut: return link_out;
            case Exe::Missing: return appdir / "usr/bin/missing";
        }
        return {};
    }
};

// A row's text for a trace: APPIMAGE / APPDIR / the program.
inline std::string trace_of(const std::optional<std::string>& appimage, const std::optional<std::string>& appdir,
                            const std::filesystem::path& exe) {
    return (appimage ? *appimage : "unset") + " / " + (appdir ? *appdir : "unset") + " / " + exe.string();
}

}  // namespace tembra::testing
