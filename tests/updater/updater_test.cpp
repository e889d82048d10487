#include <gtest/gtest.h>

#include <httplib.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/encoding.h"
#include "common/runtime.h"
#include "support/test_support.h"
#include "updater/check.h"
#include "updater/updater.h"

namespace tembra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Keys, a certificate and signed releases made once for the whole suite.
struct Material {
    TempDir dir;
    std::string cert_pem;
    std::string pubkey_b64;        // the configured form of the release key
    std::string other_pubkey_b64;  // another key's

    Material() {
        const auto d = dir.path().string();
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
           " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " + d + "/tls.key -out " + d + "/tls.crt");
        sh("minisign -G -W -p " + d + "/release.pub -s " + d + "/release.sec");
        sh("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.sec");
        cert_pem = slurp(dir.path() / "tls.crt");
        pubkey_b64 = base64_encode(slurp(dir.path() / "release.pub"));
        other_pubkey_b64 = base64_encode(slurp(dir.path() / "other.pub"));
    }

    // The ".minisig" text of `bytes` signed by `key` ("release" or "other") with a trusted comment.
    std::string sign(const std::string& bytes, const std::string& trusted_comment, const std::string& key = "release") {
        fs::path file = dir.path() / "to-sign";
        spit(file, bytes);
        fs::remove(dir.path() / "to-sign.minisig");
        sh("minisign -S -s " + (dir.path() / (key + ".sec")).string() + " -m " + file.string() + " -t '" +
           trusted_comment + "'");
        return slurp(dir.path() / "to-sign.minisig");
    }
};

Material& material() {
    static Material* m = new Material();
    return *m;
}

// The release host: the manifest, packages by name, and staged faults.
class ReleaseHost {
public:
    ReleaseHost()
        : server_((material().dir.path() / "tls.crt").c_str(), (material().dir.path() / "tls.key").c_str()) {
        server_.Get("/stable/latest/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(manifest_, "application/json");
        });
        server_.Get(R"(/pkg/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string name = req.matches[1];
            ++downloads_;
            {
                std::unique_lock lock(mutex_);
                gate_cv_.wait(lock, [this] { return !gated_ || stopping_; });
                if (!packages_.count(name)) {
                    res.status = 404;
                    return;
                }
            }
            std::lock_guard lock(mutex_);
            res.set_content(packages_[name], "application/octet-stream");
        });
        // Answers nothing until the host stops.
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            gate_cv_.wait(lock, [this] { return stopping_; });
            res.set_content("late", "text/plain");
        });
        // Sends the head and a few bytes, then falls silent.
        server_.Get("/pkg-silent/(.+)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    sink.write("abc", 3);
                    return true;
                }
                std::unique_lock lock(mutex_);
                gate_cv_.wait(lock, [this] { return stopping_; });
                return false;
            });
        });
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~ReleaseHost() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        gate_cv_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

    void set_manifest(const std::string& text) {
        std::lock_guard lock(mutex_);
        manifest_ = text;
    }
    // A manifest offering `version` with the package at `package_path` and its signature.
    void offer(const std::string& version, const std::string& package_path, const std::string& signature) {
        json manifest = {{"version", version},
                         {"notes", "Fixes"},
                         {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms", {{build_platform_key(), {{"url", url(package_path)}, {"signature", signature}}}}}};
        set_manifest(manifest.dump());
    }
    void put_package(const std::string& name, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        packages_[name] = bytes;
    }
    void hold_downloads(bool held) {
        {
            std::lock_guard lock(mutex_);
            gated_ = held;
        }
        gate_cv_.notify_all();
    }
    int downloads() const { return downloads_; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable gate_cv_;
    bool gated_ = false;
    bool stopping_ = false;
    std::string manifest_;
    std::map<std::string, std::string> packages_;
    std::atomic<int> downloads_{0};
};

const std::string kOldProgram = "#!/bin/sh\necho old\n";

class UpdaterTest : public ::testing::Test {
public:
    void SetUp() override {
        target = tmp.path() / "bin" / "tembra-printer-client";
        fs::create_directories(target.parent_path());
        spit(target, kOldProgram);
        fs::permissions(target, fs::perms(0750));
    }

    UpdaterConfig config(const std::string& version = "0.2.0") const {
        UpdaterConfig c;
        c.endpoints = {host.url("/stable/latest/latest.json")};
        c.pubkey = material().pubkey_b64;
        c.current_version = version;
        c.platform_key = build_platform_key();
        c.target = target;
        c.manifest_limits = {2s, 2s, kManifestMaxBytes};
        c.package_limits = {2s, 2s, 1 << 20};
        c.extra_ca_pem = material().cert_pem;
        return c;
    }
    Updater updater(UpdaterConfig c) const {
        auto u = Updater::create(std::move(c));
        EXPECT_TRUE(u.ok()) << u.error();
        return std::move(*u);
    }
    // Publishes `bytes` as package `name`, signed for `version` (or with another comment or key).
    void publish(const std::string& version, const std::string& name, const std::string& bytes,
                 std::optional<std::string> comment = std::nullopt, const std::string& key = "release") {
        host.put_package(name, bytes);
        host.offer(version, "/pkg/" + name,
                   material().sign(bytes, comment.value_or("timestamp:1765000000 version:" + version + " file:" + name), key));
    }
    // Files beside the target other than the target itself (left-over temporary files).
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(target.parent_path())) {
            if (e.path() != target) out.push_back(e.path().filename().string());
        }
        return out;
    }

    TempDir tmp;
    ReleaseHost host;
    fs::path target;
};

TEST(Versions, SemanticPrecedence) {
    const std::pair<const char*, const char*> ascending[] = {
        {"0.2.0", "0.2.1"},         {"0.2.0", "0.3.0"},         {"0.9.0", "0.10.0"},
        {"0.2.0-rc.1", "0.2.0"},    {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"}, {"0.2.0", "1.0.0"},
    };
    for (const auto& [low, high] : ascending) {
        auto a = parse_version(low), b = parse_version(high);
        ASSERT_TRUE(a && b) << low << " " << high;
        EXPECT_LT(compare_precedence(*a, *b), 0) << low << " < " << high;
        EXPECT_GT(compare_precedence(*b, *a), 0) << high << " > " << low;
    }
    EXPECT_EQ(compare_precedence(*parse_version("0.2.0+build.7"), *parse_version("0.2.0")), 0);
    for (const char* bad : {"", "0.2", "0.2.0.1", "v0.2.0", "01.2.0", "0.2.0-", "0.2.0-01", "0.2.0+", "0.2.0-a..b", "0.2.x"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

TEST_F(UpdaterTest, OffersOnlyAHigherVersion) {
    struct Case {
        const char* offered;
        bool update;
    };
    const Case cases[] = {{"0.2.0", false}, {"0.1.9", false}, {"0.2.0-rc.1", false}, {"0.2.0+build.5", false},
                          {"0.2.1", true},  {"0.3.0", true},  {"0.10.0", true},      {"1.0.0-beta", true}};
    auto u = updater(config());
    for (const auto& c : cases) {
        publish(c.offered, "tembra-printer-client", "new");
        auto checked = run(u.check());
        ASSERT_TRUE(checked.ok()) << checked.error();
        EXPECT_EQ(checked->has_value(), c.update) << c.offered;
        if (*checked) EXPECT_EQ((*checked)->version, c.offered);
    }
}

TEST_F(UpdaterTest, ManifestErrors) {
    auto u = updater(config());
    struct Case {
        std::string manifest;
        std::string error;
    };
    const Case cases[] = {
        {"not json", "The update manifest is not JSON: "},
        {R"({"platforms":{}})", "Invalid update manifest: missing field `version`"},
        {R"({"version":"0.3.0","platforms":{}})", "The update manifest has no package for " + build_platform_key()},
        {R"({"version":"three","platforms":{")" + build_platform_key() + R"(":{"url":"https://x/p","signature":"s"}}})",
         "The update manifest's version three is not a semantic version"},
    };
    for (const auto& c : cases) {
        host.set_manifest(c.manifest);
        auto checked = run(u.check());
        ASSERT_FALSE(checked.ok()) << c.manifest;
        EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
    }
}

TEST_F(UpdaterTest, OnlyHttpsWithATrustedCertificate) {
    auto plain = config();
    plain.endpoints = {"http://127.0.0.1:9/stable/latest/latest.json"};
    auto refused = run(updater(plain).check());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not an HTTPS URL: http://127.0.0.1:9/stable/latest/latest.json");

    // Without the test's certificate authority the host is not trusted.
    auto untrusted = config();
    untrusted.extra_ca_pem.clear();
    publish("0.3.0", "p", "new");
    auto failed = run(updater(untrusted).check());
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().empty());

    EXPECT_FALSE(Updater::create([&] { auto c = config(); c.pubkey = ""; return c; }()).ok());
    EXPECT_FALSE(Updater::create([&] { auto c = config(); c.pubkey = base64_encode("not a key"); return c; }()).ok());
}

TEST_F(UpdaterTest, InstallsOverTheProgramKeepingItsModeThenRestartsIntoIt) {
    fs::path marker = tmp.path() / "started";
    fs::path lock = tmp.path() / "instance.lock";
    spit(lock, "");
    // The new program records whether the old one's lock was gone when it started.
    std::string new_program = "#!/bin/sh\nif [ -e '" + lock.string() + "' ]; then echo locked; else echo free; fi > '" +
                              marker.string() + "'\n";
    publish("0.3.0", "tembra-printer-client-0.3.0", new_program);
    auto u = updater(config());
    auto checked = run(u.check());
    ASSERT_TRUE(checked.ok() && *checked) << (checked.ok() ? "no update" : checked.error());
    auto installed = run(u.download_and_install(**checked));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(slurp(target), new_program);
    EXPECT_EQ(mode_of(target), 0750u);
    EXPECT_TRUE(strays().empty());

    auto started = start_program_after([&] { fs::remove(lock); }, target.string(), {});
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(spin_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
    EXPECT_EQ(slurp(marker), "free\n");
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheRunningVersion) {
    const std::string good = "#!/bin/sh\necho new\n";
    const std::string name = "tembra-printer-client-0.3.0";
    struct Case {
        const char* what;
        std::function<void()> stage;
        std::string error;  // the beginning of the updater's text
    };
    const Case cases[] = {
        {"a flipped byte",
         [&] {
             publish("0.3.0", name, good);
             std::string flipped = good;
             flipped[3] ^= 0x01;
             host.put_package(name, flipped);
         },
         "The package signature does not match the package"},
        {"another key", [&] { publish("0.3.0", name, good, std::nullopt, "other"); },
         "The package is signed with another key (key id "},
        {"a tampered trusted comment",
         [&] {
             std::string sig = material().sign(good, "version:0.2.5 file:" + name);
             auto at = sig.find("version:0.2.5");
             sig.replace(at, 13, "version:0.3.0");
             host.put_package(name, good);
             host.offer("0.3.0", "/pkg/" + name, sig);
         },
         "The signature's trusted comment does not match its signature"},
        // A genuinely signed older release served under a newer version.
        {"an old package replayed",
         [&] {
             host.put_package(name, good);
             host.offer("0.3.0", "/pkg/" + name, material().sign(good, "version:0.2.5 file:tembra-printer-client-0.2.5"));
         },
         "The package signature is for another release (trusted comment \"version:0.2.5 "
         "file:tembra-printer-client-0.2.5\", expected version 0.3.0 and file tembra-printer-client-0.3.0)"},
        {"the right release under another file name",
         [&] {
             host.put_package("other-name", good);
             host.offer("0.3.0", "/pkg/other-name", material().sign(good, "version:0.3.0 file:" + name));
         },
         "The package signature is for another release"},
        {"a package too large",
         [&] { publish("0.3.0", name, std::string((1 << 20) + 1, 'x')); },
         "The download is larger than 1048576 bytes"},
        {"a missing package",
         [&] {
             host.offer("0.3.0", "/pkg/absent", material().sign(good, "version:0.3.0 file:absent"));
         },
         "The update server answered HTTP 404"},
        {"a signature that is not minisign's", [&] { host.put_package(name, good); host.offer("0.3.0", "/pkg/" + name, "garbage"); },
         "The package signature is not a minisign signature"},
    };
    auto u = updater(config());
    for (const auto& c : cases) {
        c.stage();
        auto checked = run(u.check());
        ASSERT_TRUE(checked.ok() && *checked) << c.what;
        auto installed = run(u.download_and_install(**checked));
        ASSERT_FALSE(installed.ok()) << c.what;
        EXPECT_EQ(installed.error().rfind(c.error, 0), 0u) << c.what << ": " << installed.error();
        EXPECT_EQ(slurp(target), kOldProgram) << c.what;
        EXPECT_EQ(mode_of(target), 0750u) << c.what;
        EXPECT_TRUE(strays().empty()) << c.what;
    }
}

TEST_F(UpdaterTest, AStalledServerEndsInAnError) {
    auto c = config();
    c.manifest_limits.first_byte = 300ms;
    c.endpoints = {host.url("/stall")};
    auto checked = run(updater(c).check());
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "The update server did not answer within 300 ms for " + host.url("/stall"));

    // Silence after the first bytes of a package.
    auto d = config();
    d.package_limits.silence = 300ms;
    auto u = updater(d);
    const std::string name = "tembra-printer-client-0.3.0";
    host.offer("0.3.0", "/pkg-silent/" + name, material().sign("abc", "version:0.3.0 file:" + name));
    auto release = run(u.check());
    ASSERT_TRUE(release.ok() && *release);
    auto installed = run(u.download_and_install(**release));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "The update server went silent for 300 ms while sending " + host.url("/pkg-silent/" + name));
    EXPECT_EQ(slurp(target), kOldProgram);
}

TEST_F(UpdaterTest, OneInstallAtATime) {
    const std::string name = "tembra-printer-client-0.3.0";
    publish("0.3.0", name, "#!/bin/sh\necho new\n");
    auto u = updater(config());
    auto release = run(u.check());
    ASSERT_TRUE(release.ok() && *release);
    host.hold_downloads(true);
    std::optional<Result<void>> first;
    auto task = [&]() -> QCoro::Task<> { first = co_await u.download_and_install(**release); };
    auto running = task();
    ASSERT_TRUE(spin_until([&] { return host.downloads() == 1; }));
    auto second = run(u.download_and_install(**release));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "Another update is being installed");
    host.hold_downloads(false);
    ASSERT_TRUE(spin_until([&] { return first.has_value(); }));
    EXPECT_TRUE(first->ok()) << first->error();
    EXPECT_EQ(host.downloads(), 1);
    // Once it is done, the next install may run.
    auto third = run(u.download_and_install(**release));
    EXPECT_TRUE(third.ok()) << third.error();
}

TEST(InstallFile, AFailedCheckOfWhatWasWrittenRemovesIt) {
    TempDir tmp;
    fs::path target = tmp.path() / "program";
    spit(target, "old");
    fs::permissions(target, fs::perms(0700));
    auto refused = install_file(target, "new", [](std::string_view written) -> Result<void> {
        EXPECT_EQ(written, "new");
        return make_error("checked and refused");
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "checked and refused");
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    // A link is followed: the file it names is replaced and the link stays.
    fs::create_symlink(target, tmp.path() / "link");
    ASSERT_TRUE(install_file(tmp.path() / "link", "new", [](std::string_view) { return success(); }).ok());
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), 0700u);

    auto missing = install_file(tmp.path() / "absent", "x", [](std::string_view) { return success(); });
    EXPECT_FALSE(missing.ok());
}

// The check behind the tray: log lines, dialogs and the restart.
class DialogShell : public Shell {
public:
    void emit_event(const std::string&, const json&) override {}
    void show_main_window() override {}
    Result<void> open_url(const std::string&) override { return success(); }
    void exit(int) override {}
    void run_message_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(kind == DialogKind::Error ? "error" : "info") + "|" + title + "|" + text);
    }
    bool ask_yes_no(DialogKind kind, const std::string& title, const std::string& text) override {
        std::lock_guard lock(mutex);
        seen.push_back("ask|" + title + "|" + text);
        return answer;
    }
    void restart() override {
        std::lock_guard lock(mutex);
        seen.push_back("restart");
    }
    std::mutex mutex;
    std::vector<std::string> seen;
    bool answer = false;
};

TEST_F(UpdaterTest, CheckForUpdatesDialogsAndLogLines) {
    const std::string question = "ask|Update Available|A new version (0.3.0) is available. Do you want to download and install it now?";
    struct Case {
        const char* what;
        std::function<void()> stage;
        bool answer;
        std::vector<std::string> dialogs;
        std::vector<std::string> log;
    };
    const std::string name = "tembra-printer-client-0.3.0";
    const Case cases[] = {
        {"no update", [&] { publish("0.2.0", name, "x"); }, false,
         {"info|Check for Updates|You are running the latest version of Tembra Printer Client."},
         {"INFO [updater] Checking for updates...", "INFO [updater] No updates available"}},
        {"unreachable", [&] { host.set_manifest("{"); }, false,
         {"error|Check for Updates|An error occurred while checking for updates. Please try again later."},
         {"INFO [updater] Checking for updates...", "ERROR [updater] Failed to check for updates: The update manifest is not JSON: "}},
        {"declined", [&] { publish("0.3.0", name, "#!/bin/sh\n"); }, false, {question},
         {"INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0"}},
        {"bad signature",
         [&] {
             publish("0.3.0", name, "#!/bin/sh\n");
             host.put_package(name, "#!/bin/sh\n\n");
         },
         true,
         {question, "error|Check for Updates|The update could not be installed: The package signature does not match the package"},
         {"INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0",
          "ERROR [updater] Failed to install update: The package signature does not match the package"}},
        {"installed", [&] { publish("0.3.0", name, "#!/bin/sh\necho new\n"); }, true,
         {question, "info|Check for Updates|The update has been installed. The app will now restart.", "restart"},
         {"INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0",
          "INFO [updater] Update installed, restarting"}},
    };
    for (const auto& c : cases) {
        c.stage();
        DialogShell shell;
        shell.answer = c.answer;
        ManagedState state;
        state.manage(std::make_shared<UpdaterConfig>(config()));
        LogCapture log;
        run(check_for_updates(AppHandle{&shell, &state}));
        EXPECT_EQ(shell.seen, c.dialogs) << c.what;
        std::vector<std::string> lines;
        for (const auto& r : log.records()) {
            if (r.target.find("updater") == std::string::npos) continue;
            std::string line = std::string(level_name(r.level)) + " " + r.message;
            // The parser's own description after a fixed beginning is not part of the check.
            if (line.rfind("ERROR [updater] Failed to check for updates: The update manifest is not JSON: ", 0) == 0) {
                line = "ERROR [updater] Failed to check for updates: The update manifest is not JSON: ";
            }
            lines.push_back(line);
        }
        EXPECT_EQ(lines, c.log) << c.what;
    }
    EXPECT_EQ(slurp(target), "#!/bin/sh\necho new\n");

    // Without a configured updater the check fails like an unreachable endpoint.
    DialogShell shell;
    ManagedState empty;
    LogCapture log;
    run(check_for_updates(AppHandle{&shell, &empty}));
    EXPECT_EQ(shell.seen, (std::vector<std::string>{"error|Check for Updates|An error occurred while checking for updates. Please try again later."}));
    EXPECT_TRUE(log.contains("[updater] Failed to check for updates: The updater is not configured"));
}

}  // namespace
}  // namespace tembra::testing
