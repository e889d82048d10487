#pragma once
// The program's configuration, fixed when it is built: identity, the one window, the deep-link
// and updater settings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_identity.h"

namespace tembra {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr int kWindowWidth = 800;
inline constexpr int kWindowHeight = 780;
inline constexpr const char* kDeepLinkHost = "auth";
inline constexpr const char* kKeychainUser = "auth-key";
inline constexpr const char* kAccountApiSuffix = "/api/auth";

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release, without "-"
    std::string build;  // build metadata, without "+"
};
std::optional<SemanticVersion> parse_semver(std::string_view text);

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of the minisign public key's two-line text form
    std::string windows_install_mode = "passive";
};

struct AppContext {
    std::string title;
    SemanticVersion version;
    std::string identifier;
    std::string package_name;
    std::string window_label;
    int window_width = 0;
    int window_height = 0;
    std::string window_content;  // "index.html" of the embedded UI
    std::vector<std::string> deep_link_schemes;
    UpdaterSettings updater;
};

// Builds the context once at start (on its own thread with an 8 MiB stack).
AppContext build_app_context();

// The default service base URL, a build setting.
const char* default_api_url();

}  // namespace tembra
