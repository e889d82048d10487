/*
 * Fetches release manifests and packages over HTTPS within time and size limits, picks a release
 * whose version outranks the running one, and installs it over the target file. check tries the
 * endpoints in turn; download_and_install parses the signature, downloads the package and hands a
 * PackageJob to the blocking pool. There verify_and_install checks signature, trusted comment and
 * program format before install_file writes a temporary file, verifies it again and replaces the
 * target. A process-wide flag allows one install at a time, and left-over temporary files are
 * removed before each install.
 */
#include "updater/updater.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.h"
#include "net/http.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "runtime/runtime.h"

namespace tembra {
namespace {

// One manager per thread, made on first use and parented to thread_context(), so each thread
// reuses its own.
QNetworkAccessManager* updater_network() {
    thread_local QNetworkAccessManager* manager = nullptr;
    if (!manager) {
        manager = new QNetworkAccessManager(thread_context());
        // Redirects may not leave HTTPS, and no cookie is kept.
        prepare_network_manager(*manager);
    }
    return manager;
}

// Clamped at zero: a deadline already 5 s past gives 0 ms instead of a negative wait, which
// fetch_bounded reads as the overall time being spent.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point until,
                                    std::chrono::steady_clock::time_point now) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(0));
}

// The temporary file of an install: ".NAME.update-" and six letters or digits (the tag that
// mkstemp writes, which earlier installs used).
constexpr TempFileName kUpdateTempName{".update-", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 6};

// True only for exactly six characters, all from the tag alphabet: "aB3xY9" passes, while "aB3-Y9"
// and "aB3xY" do not.
bool is_temp_suffix(std::string_view s) {
    return s.size() == kUpdateTempName.length &&
           s.find_first_not_of(kUpdateTempName.alphabet) == std::string_view::npos;
}

// What the blocking pool checks and installs once a package has arrived.
struct PackageJob {
    std::filesystem::path target;
    MinisignPublicKey key;
    MinisignSignature signature;
    ExecutableFormat format;
    // The release's version and the last segment of its URL; both must appear in the trusted
    // comment.
    std::string version;
    std::string file_name;
    std::string bytes;
};

// Verifies the package, checks that it is a program of this platform and installs it with the
// signature checked again on what was written. Blocks.
Result<void> verify_and_install(const PackageJob& job) {
    // The signature comes first, so every later check looks only at bytes the key vouched for.
    if (auto verified = verify_minisign(job.key, job.signature, job.bytes); !verified) return verified;
    // Only the package is signed: its trusted comment ties it to this release and platform, so
    // an older signed package cannot be replayed under a newer version, nor a package of
    // another machine listed under this one.
    if (auto bound =
            check_trusted_comment(job.signature.trusted_comment, job.version, job.file_name, job.format.platform_key);
        !bound) {
        return bound;
    }
    // The header is checked only once the bytes are proven signed and bound to this release; the
    // install callback verifies the signature once more on the bytes read back from disk.
    if (auto runnable = check_executable(job.bytes, job.format); !runnable) return runnable;
    return install_file(job.target, job.bytes,
                        [&job](std::string_view written) { return verify_minisign(job.key, job.signature, written); });
}

// The job on the blocking pool; the lambda is built here, outside any coroutine (GCC 12
// mishandles lambda captures inside them).
Blocking<Result<void>> start_verify_and_install(PackageJob job) {
    // The job is moved into a shared pointer to const that the lambda captures, so the package
    // bytes move into the task rather than being copied into the capture.
    return Runtime::instance().run_blocking_result(
        [job = std::make_shared<const PackageJob>(std::move(job))] { return verify_and_install(*job); });
}

}  // namespace

// Chosen at compile time. Big-endian AArch64 is tested before plain AArch64 because __aarch64__ is
// defined for both; an Apple build on arm64 gives "darwin-aarch64".
std::string build_platform_key() {
#if defined(__APPLE__)
    std::string os = "darwin";
#elif defined(_WIN32)
    std::string os = "windows";
#else
    std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    return os + "-x86_64";
#elif defined(__aarch64__) && defined(__AARCH64EB__)
    return os + "-aarch64_be";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return os + "-aarch64";
#elif defined(__i386__)
    return os + "-i686";
#else
    return os + "-unknown";
#endif
}

Result<UpdateRelease> parse_manifest(std::string_view text, const std::string& platform_key) {
    auto value = parse_json_document(text);
    if (!value) return make_error("The update manifest is not JSON: " + value.error());
    // Only version and platforms are read; the values of notes and pub_date are never used here.
    auto manifest = RecordReader::open(*value, {"version", "notes", "pub_date", "platforms"}, "struct Manifest");
    if (!manifest) return make_error("Invalid update manifest: " + manifest.error());
    auto version = manifest->string("version");
    if (!version) return make_error("Invalid update manifest: " + version.error());
    auto platforms = manifest->required("platforms");
    if (!platforms) return make_error("Invalid update manifest: " + platforms.error());
    if (!platforms->is_object()) return make_error("Invalid update manifest: " + invalid_type(*platforms, "a map"));
    // Looked up first so that a missing platform gets its own message instead of a generic record
    // error.
    auto entry = platforms->find(platform_key);
    if (entry == platforms->end()) return make_error("The update manifest has no package for " + platform_key);
    auto package =
        RecordReader::open(manifest->member("platforms").member(platform_key), {"url", "signature"}, "struct Package");
    if (!package) return make_error("Invalid update manifest: " + package.error());
    auto url = package->string("url");
    if (!url) return make_error("Invalid update manifest: " + url.error());
    auto signature = package->string("signature");
    if (!signature) return make_error("Invalid update manifest: " + signature.error());
    return UpdateRelease{*version, *url, *signature};
}

std::string package_file_name(const std::string& url) {
    QUrl u(QString::fromStdString(url));
    QString path = u.path(QUrl::FullyEncoded);
    return path.mid(path.lastIndexOf('/') + 1).toStdString();
}

Result<void> check_trusted_comment(const std::string& trusted_comment, const std::string& version,
                                   const std::string& file_name, const std::string& platform_key) {
    // Fields split on single spaces and may come in any order; each must equal an expected string
    // exactly, and unknown fields are ignored. For version 0.3.0, "timestamp:1 file:tembra
    // version:0.3.0 platform:linux-x86_64" passes with file tembra, "version:0.3.0-rc1" does not
    // count, and an empty comment fails.
    bool version_ok = false, file_ok = false, platform_ok = false;
    std::string_view rest = trusted_comment;
    while (!rest.empty()) {
        auto at = rest.find(' ');
        std::string_view field = rest.substr(0, at);
        if (field == "version:" + version) version_ok = true;
        if (field == "file:" + file_name) file_ok = true;
        if (field == "platform:" + platform_key) platform_ok = true;
        if (at == std::string_view::npos) break;
        rest = rest.substr(at + 1);
    }
    if (version_ok && file_ok && platform_ok) return success();
    return make_error("The package signature is for another release (trusted comment \"" + trusted_comment +
                      "\", expected version " + version + ", file " + file_name + " and platform " + platform_key +
                      ")");
}

QCoro::Task<Result<std::string>> fetch_bounded(std::string url, FetchLimits limits, std::string extra_ca_pem) {
    // StrictMode rejects malformed URLs, and only https with a host passes, so no fetch starts
    // over plain HTTP.
    QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.scheme() != "https" || u.host().isEmpty()) {
        co_return make_error("Not an HTTPS URL: " + url);
    }
    QNetworkRequest request(u);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!extra_ca_pem.empty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(extra_ca_pem), QSsl::Pem));
        request.setSslConfiguration(ssl);
    }
    ReplyPtr reply(updater_network()->get(request));
    QNetworkReply* r = reply.get();
    const auto start = std::chrono::steady_clock::now();
    const auto head_deadline = start + limits.first_byte;
    const auto deadline = start + limits.total;
    bool head = false;
    std::string body;
    while (true) {
        // The head counts as arrived once a status code is known and is checked only once; a
        // Content-Length above the limit ends the fetch before any body is read, and without that
        // header only the running size bounds the body.
        if (!head && r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            head = true;
            int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status < 200 || status > 299)
                co_return make_error("The update server answered HTTP " + std::to_string(status) + " for " + url);
            bool known = false;
            qulonglong length = r->header(QNetworkRequest::ContentLengthHeader).toULongLong(&known);
            if (known && length > limits.max_bytes) {
                co_return make_error("The download is larger than " + std::to_string(limits.max_bytes) + " bytes");
            }
        }
        if (head) {
            // Data is read on every pass after the head, including the pass where the reply
            // finished, so the last chunk is counted before the loop breaks.
            QByteArray chunk = r->readAll();
            body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
            if (body.size() > limits.max_bytes) {
                co_return make_error("The download is larger than " + std::to_string(limits.max_bytes) + " bytes");
            }
        }
        if (r->isFinished()) break;
        enum { kHead, kData, kDone, kTimeout, kOverall };
        const auto now = std::chrono::steady_clock::now();
        const auto overall_left = time_left(deadline, now);
        if (overall_left.count() == 0) {
            co_return make_error("The update server took longer than " + duration_text(limits.total) + " to send " +
                                 url);
        }
        // Before the head, the wait is what remains of first_byte from the start; after it, each
        // wait gets a full silence window, so any signal restarts it.
        const auto phase_left = head ? limits.silence : time_left(head_deadline, now);
        Race race;
        race.add_signal(r, &QNetworkReply::metaDataChanged, kHead);
        race.add_signal(r, &QNetworkReply::readyRead, kData);
        race.add_signal(r, &QNetworkReply::finished, kDone);
        // The nearer limit decides the error: with total 60 s, silence 30 s and 40 s gone, the
        // overall 20 s is shorter and the fetch ends as kOverall.
        if (overall_left < phase_left) {
            race.add_timeout(overall_left, kOverall);
        } else {
            race.add_timeout(phase_left, kTimeout);
        }
        // The first three signals just loop, so the reply's state is read afresh.
        const int woke = co_await race.wait();
        if (woke == kOverall) {
            co_return make_error("The update server took longer than " + duration_text(limits.total) + " to send " +
                                 url);
        }
        if (woke == kTimeout) {
            if (head)
                co_return make_error("The update server went silent for " + duration_text(limits.silence) +
                                     " while sending " + url);
            co_return make_error("The update server did not answer within " + duration_text(limits.first_byte) +
                                 " for " + url);
        }
    }
    if (r->error() != QNetworkReply::NoError) co_return make_error(r->errorString().toStdString());
    if (!head) co_return make_error("The update server sent no answer for " + url);
    co_return body;
}

Result<void> install_file(const std::filesystem::path& given, std::string_view bytes,
                          const std::function<Result<void>(std::string_view written)>& verify) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(given, ec);  // replace the file, not a link to it
    if (ec) return make_error(os_error_text(ec.value()));
    struct stat st;
    // The target's permission bits, set-id and sticky bits included, become the final mode of the
    // new file.
    if (::stat(target.c_str(), &st) != 0) return make_error(os_error_text(errno));
    // Runs before this install creates its own temporary file, so that file is never among those
    // removed.
    remove_stale_update_files(target);
    ReplaceFileOptions options;
    options.temp_name = kUpdateTempName;
    options.create_mode = 0600;  // nobody runs or reads it before it is whole and checked
    options.final_mode = st.st_mode & 07777;
    // What reached the disk is what is checked.
    options.check = [&verify](const std::filesystem::path& temp) -> Result<void> {
        auto written = read_file(temp);
        if (!written) return std::move(written).take_error();
        // An empty result from read_file means the temporary file was gone when read back, so
        // nothing could be verified.
        if (!*written) return make_error("The downloaded package vanished before it was installed");
        return verify(**written);
    };
    return replace_file(target, bytes, options);
}

void remove_stale_update_files(const std::filesystem::path& target) {
    // For a target /opt/tembra/tembra the prefix is ".tembra.update-", and only names made of that
    // prefix plus six tag characters, such as ".tembra.update-Ab12Cd", are considered.
    const std::string prefix = "." + target.filename().string() + std::string(kUpdateTempName.marker);
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    // On success fdopendir owns the descriptor, so it is closed by hand only when fdopendir fails.
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    // Names are gathered first and removed once the listing has been read, so the directory is not
    // changed while readdir walks it.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + kUpdateTempName.length || name.substr(0, prefix.size()) != prefix) continue;
        if (!is_temp_suffix(name.substr(prefix.size()))) continue;
        struct stat st;
        // The entry itself: a link is not followed, and only a file of ours counts.
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A directory, or a file of another user, that happens to match the name pattern is left
        // alone.
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        stale.emplace_back(name);
    }
    for (const auto& name : stale) {
        // unlinkat removes the entry, whatever it became meanwhile; it never follows a link.
        if (::unlinkat(dir, name.c_str(), 0) == 0) {
            log_info(lc_updater, "[updater] Removed the left-over update file " + name);
        } else {
            log_warn(lc_updater,
                     "[updater] Could not remove the left-over update file " + name + ": " + os_error_text(errno));
        }
    }
    ::closedir(listing);  // closes `dir` too
}

Result<Updater> Updater::create(UpdaterConfig config) {
    // Every value check() relies on is validated here, so check() can dereference the parsed
    // current version without testing it.
    if (config.endpoints.empty()) return make_error("No update endpoint is configured");
    auto key = parse_configured_public_key(config.pubkey);
    if (!key) return std::move(key).take_error();
    if (!parse_version(config.current_version))
        return make_error("The running version " + config.current_version + " is not a semantic version");
    auto format = executable_format_for(config.platform_key);
    if (!format) return std::move(format).take_error();
    return Updater(std::move(config), *key, std::move(*format));
}

QCoro::Task<Result<std::optional<UpdateRelease>>> Updater::check() const {
    std::string last_error;
    // Only a failed fetch moves on to the next endpoint; a manifest that arrived but is invalid
    // ends the check with its error. If every fetch fails, the last endpoint's error is returned.
    for (const auto& endpoint : config_.endpoints) {
        auto body = co_await fetch_bounded(endpoint, config_.manifest_limits, config_.extra_ca_pem);
        if (!body) {
            last_error = body.error();
            continue;
        }
        auto release = parse_manifest(*body, config_.platform_key);
        if (!release) co_return std::move(release).take_error();
        auto offered = parse_version(release->version);
        if (!offered)
            co_return make_error("The update manifest's version " + release->version + " is not a semantic version");
        // Equal precedence counts as no update: 0.3.0 offered against a running 0.3.0 gives an
        // empty optional.
        if (compare_precedence(*offered, *parse_version(config_.current_version)) <= 0) {
            co_return std::optional<UpdateRelease>();
        }
        co_return std::optional<UpdateRelease>(std::move(*release));
    }
    co_return make_error(last_error);
}

QCoro::Task<Result<void>> Updater::download_and_install(UpdateRelease release) const {
    // Static, so one flag is shared by every Updater in the process; exchange returns the former
    // value, so only a caller that sees false proceeds.
    static std::atomic<bool> installing{false};
    if (installing.exchange(true)) co_return make_error(kInstallBusy);
    // The guard lives in the coroutine frame and clears the flag on every co_return, error paths
    // included, after the install has ended.
    struct Release {
        ~Release() { installing = false; }
    } release_flag;

    // Parsed before downloading, so a malformed signature costs no download.
    auto signature = parse_minisign_signature(release.signature);
    if (!signature) co_return std::move(signature).take_error();
    auto body = co_await fetch_bounded(release.url, config_.package_limits, config_.extra_ca_pem);
    if (!body) co_return std::move(body).take_error();
    // Hashing and writing up to 512 MiB would stall every stream and print job on this thread.
    PackageJob job{
        config_.target,  key_, std::move(*signature), format_, release.version, package_file_name(release.url),
        std::move(*body)};
    auto installed = co_await await_future(start_verify_and_install(std::move(job)));
    co_return installed;
}

Result<void> start_program_after(const std::function<void()>& release_lock, const std::string& program,
                                 const std::vector<std::string>& arguments) {
    // Runs before the launch, whether or not the launch then succeeds.
    if (release_lock) release_lock();
    QStringList args;
    for (const auto& a : arguments) args << QString::fromStdString(a);
    if (!QProcess::startDetached(QString::fromStdString(program), args)) {
        return make_error("Failed to start " + program);
    }
    return success();
}

}  // namespace tembra
