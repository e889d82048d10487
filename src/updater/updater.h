#pragma once
// The self-updater: an HTTPS release manifest, semantic-version precedence against the running
// version, the package's minisign signature (whose trusted comment names the release's version
// and file name), and the installation over the running file.
//
// The manifest (documented in the README):
//   {"version": "0.3.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../file", "signature": "<.minisig text>"}}}

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "updater/minisign.h"
#include "updater/version.h"

namespace tembra {

// Bounds of each request: the time to the answer's head, the longest silence while the body
// arrives, and the largest body.
struct FetchLimits {
    std::chrono::milliseconds first_byte{30'000};
    std::chrono::milliseconds silence{30'000};
    std::uint64_t max_bytes = 0;
};

inline constexpr std::uint64_t kManifestMaxBytes = 1ull << 20;       // 1 MiB
inline constexpr std::uint64_t kPackageMaxBytes = 512ull << 20;      // 512 MiB

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;           // Base64 of the minisign public key's two-line text
    std::string current_version;  // the running version
    std::string platform_key;     // the manifest's platform entry ("linux-x86_64", ...)
    std::filesystem::path target; // the file an update replaces
    FetchLimits manifest_limits{std::chrono::milliseconds(30'000), std::chrono::milliseconds(30'000), kManifestMaxBytes};
    FetchLimits package_limits{std::chrono::milliseconds(30'000), std::chrono::milliseconds(30'000), kPackageMaxBytes};
    // Extra certificate authorities (PEM) trusted besides the system's; empty in the program.
    std::string extra_ca_pem;
};

// The platform entry of this build: "linux-x86_64", "linux-aarch64", "darwin-x86_64", ...
std::string build_platform_key();

struct UpdateRelease {
    std::string version;
    std::string url;
    std::string signature;  // the ".minisig" text
};

// Reads a manifest and answers the release for `platform_key`.
Result<UpdateRelease> parse_manifest(std::string_view text, const std::string& platform_key);

// The last segment of a URL's path: the package's file name.
std::string package_file_name(const std::string& url);

// Checks that a signature's trusted comment names `version` and `file_name`
// ("version:{v}" and "file:{name}" among its space-separated fields).
Result<void> check_trusted_comment(const std::string& trusted_comment, const std::string& version,
                                   const std::string& file_name);

// GETs an HTTPS URL within the limits; the body, or the error text.
QCoro::Task<Result<std::string>> fetch_bounded(std::string url, FetchLimits limits, std::string extra_ca_pem);

// Replaces `target` by `bytes`: an exclusive temporary file beside it, checked by `verify` on
// what was written, given the target's mode, flushed and renamed over it. On any failure the
// temporary file is removed and the target stays as it was.
Result<void> install_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::function<Result<void>(std::string_view written)>& verify);

class Updater {
public:
    // Fails when no endpoint or no valid public key is configured.
    static Result<Updater> create(UpdaterConfig config);

    // The release when its version has higher precedence than the running one; none for an
    // equal or lower version.
    QCoro::Task<Result<std::optional<UpdateRelease>>> check() const;

    // Downloads, verifies and installs a release over the target. One install at a time in the
    // process: a second one while another runs is refused.
    QCoro::Task<Result<void>> download_and_install(UpdateRelease release) const;

    const UpdaterConfig& config() const { return config_; }

private:
    Updater(UpdaterConfig config, MinisignPublicKey key) : config_(std::move(config)), key_(key) {}
    UpdaterConfig config_;
    MinisignPublicKey key_;
};

inline constexpr const char* kInstallBusy = "Another update is being installed";

// Starts `program` with `arguments` after `release_lock` has run; the error is the
// launcher's text.
Result<void> start_program_after(const std::function<void()>& release_lock, const std::string& program,
                                 const std::vector<std::string>& arguments);

}  // namespace tembra
