#pragma once
// The self-updater: an HTTPS release manifest, semantic-version precedence against the running
// version, the package's minisign signature (whose trusted comment names the release's version,
// file name and platform), a check that the package is a program of this platform, and the
// installation over the running file. Verification and installation run on the blocking pool.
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
#include "updater/executable.h"
#include "updater/minisign.h"
#include "updater/version.h"

namespace tembra {

inline constexpr std::chrono::milliseconds kFirstByteLimit{30'000};
inline constexpr std::chrono::milliseconds kSilenceLimit{30'000};
inline constexpr std::chrono::milliseconds kManifestTimeLimit{60'000};      // 60 s
inline constexpr std::chrono::milliseconds kPackageTimeLimit{15 * 60'000};  // 15 minutes
inline constexpr std::uint64_t kManifestMaxBytes = 1ull << 20;              // 1 MiB
inline constexpr std::uint64_t kPackageMaxBytes = 512ull << 20;             // 512 MiB

// Bounds of each request: the time to the answer's head, the longest silence while the body
// arrives, the time for the whole answer (a server that trickles a byte now and then ends
// too), and the largest body.
struct FetchLimits {
    std::chrono::milliseconds first_byte = kFirstByteLimit;
    std::chrono::milliseconds silence = kSilenceLimit;
    std::chrono::milliseconds total = kManifestTimeLimit;
    std::uint64_t max_bytes = 0;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;            // Base64 of the minisign public key's two-line text
    std::string current_version;   // the running version
    std::string platform_key;      // the manifest's platform entry ("linux-x86_64", ...)
    std::filesystem::path target;  // the file an update replaces
    FetchLimits manifest_limits{kFirstByteLimit, kSilenceLimit, kManifestTimeLimit, kManifestMaxBytes};
    FetchLimits package_limits{kFirstByteLimit, kSilenceLimit, kPackageTimeLimit, kPackageMaxBytes};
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

// Checks that a signature's trusted comment names `version`, `file_name` and `platform_key`
// ("version:{v}", "file:{name}" and "platform:{key}" among its space-separated fields).
Result<void> check_trusted_comment(const std::string& trusted_comment, const std::string& version,
                                   const std::string& file_name, const std::string& platform_key);

// GETs an HTTPS URL within the limits; the body, or the error text.
QCoro::Task<Result<std::string>> fetch_bounded(std::string url, FetchLimits limits, std::string extra_ca_pem);

// Replaces `target` by `bytes` with `replace_file`: an exclusive temporary file beside it (mode
// 0600 until written), given the target's mode, flushed, checked by `verify` on what reached the
// disk, renamed over the target, and the folder flushed. On any failure before the rename the
// temporary file is removed and the target stays as it was. Temporary files that an interrupted
// install left beside the target are removed first (`remove_stale_update_files`). Blocks: run
// it on the blocking pool.
Result<void> install_file(const std::filesystem::path& target, std::string_view bytes,
                          const std::function<Result<void>(std::string_view written)>& verify);

// Removes the temporary files ".{name}.update-XXXXXX" (exactly six letters or digits) that an
// interrupted install of `target` left in its folder: regular files of this user only, never
// what a symbolic link names. `target` is the real path of the file an install replaces.
void remove_stale_update_files(const std::filesystem::path& target);

class Updater {
public:
    // Fails when no endpoint or no valid public key is configured, or when the platform key
    // names no known program format.
    static Result<Updater> create(UpdaterConfig config);

    // The release when its version has higher precedence than the running one; none for an
    // equal or lower version.
    QCoro::Task<Result<std::optional<UpdateRelease>>> check() const;

    // Downloads a release, then verifies it (signature, trusted comment, program format) and
    // installs it over the target on the blocking pool. One install at a time in the process:
    // a second one while another runs is refused.
    QCoro::Task<Result<void>> download_and_install(UpdateRelease release) const;

    const UpdaterConfig& config() const { return config_; }

private:
    Updater(UpdaterConfig config, MinisignPublicKey key, ExecutableFormat format)
        : config_(std::move(config)),
          key_(key),
          format_(std::move(format)) {}
    UpdaterConfig config_;
    MinisignPublicKey key_;
    ExecutableFormat format_;
};

inline constexpr const char* kInstallBusy = "Another update is being installed";

// Starts `program` with `arguments` after `release_lock` has run; the error is the
// launcher's text.
Result<void> start_program_after(const std::function<void()>& release_lock, const std::string& program,
                                 const std::vector<std::string>& arguments);

}  // namespace tembra
