/*
 * Tests the updater end to end against an HTTPS release host running on loopback. It builds small
 * ELF and Mach-O images in memory and signs packages with minisign keys that are made once per
 * process. A server thread serves manifests and packages, and its handlers can be held, stalled,
 * made to trickle or made to fall silent. UpdaterTest gives each test a temporary directory
 * holding an old program at mode 0750, a fresh ReleaseHost and a config pointing at that host.
 * Tests call check() and then download_and_install(), and assert the exact error text, the
 * target's bytes and mode, and that no temporary files are left beside the target. Other tests
 * cover version precedence, the executable check, install_file, the blocking pool and the tray's
 * dialogs.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <QCoroTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/encoding.h"
#include "runtime/runtime.h"
#include "support/row_name.h"
#include "support/test_support.h"
#include "updater/check.h"
#include "updater/executable.h"
#include "updater/updater.h"

namespace tembra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes, with no newline translation, so images and scripts compare
// exactly.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates and writes the bytes exactly as given, so a file can be replaced with shorter content.
void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Discards the command's output. A nonzero exit status fails the current test and names the
// command. The ASSERT returns only from sh itself, so the caller keeps running after such a
// failure.
void sh(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// Masks with 07777 so the setuid, setgid and sticky bits count as well. A file that cannot be
// stat'ed gives 0, which never equals the 0750 the tests expect.
unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Appends the low `size` bytes of value. With value 0x0102 and size 2, little order appends 02
// then 01, and big order appends 01 then 02.
void put(std::string& out, std::uint64_t value, int size, bool little = true) {
    for (int i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * (little ? i : size - 1 - i))) & 0xff);
}

// The e_machine values used by the ELF rows and the cputype values used by the Mach-O rows and
// slices.
constexpr std::uint16_t kElfX86_64 = 62, kElfAarch64 = 183;
constexpr std::uint32_t kMachX86_64 = 0x01000007, kMachArm64 = 0x0100000c;

// A 64-bit ELF file: the file header, its program headers (zeros) and `payload`.
struct ElfImage {
    unsigned char elf_class = 2;  // 64-bit
    unsigned char encoding = 1;   // little-endian
    std::uint16_t type = 3;       // a position-independent executable
    std::uint16_t machine = kElfX86_64;
    // Sets both e_phnum and the number of 56-byte zeroed entries written after the header. The
    // value 0 gives the "no program headers" row.
    std::uint16_t program_headers = 1;
    // Appended after the program header table. Its bytes are what a test can tell programs apart
    // by.
    std::string payload = "program";
};

// Builds the 16-byte identification and then the rest of the 64-byte header. Every encoding byte
// except 2 is written little-endian. With the defaults the image is 64 + 56 + 7 = 127 bytes.
std::string elf(const ElfImage& e) {
    const bool little = e.encoding != 2;
    std::string out(
        "\x7f"
        "ELF",
        4);
    out += static_cast<char>(e.elf_class);
    out += static_cast<char>(e.encoding);
    // The identification version, followed by nine zero bytes that fill the identification out to
    // 16 bytes.
    out += '\x01';
    out += std::string(9, '\0');
    put(out, e.type, 2, little);
    put(out, e.machine, 2, little);
    put(out, 1, 4, little);       // e_version
    put(out, 0x1000, 8, little);  // e_entry
    // Places the program header table right after the 64-byte header. ProgramHeadersCutOff relies
    // on this: its table at bytes 64..120 runs past the 100 bytes it keeps.
    put(out, 64, 8, little);      // e_phoff
    put(out, 0, 8, little);       // e_shoff
    put(out, 0, 4, little);       // e_flags
    put(out, 64, 2, little);      // e_ehsize
    put(out, 56, 2, little);      // e_phentsize
    put(out, e.program_headers, 2, little);
    put(out, 64, 2, little);  // e_shentsize
    // A single four-byte zero covers two two-byte fields, which completes the 64 bytes.
    put(out, 0, 4, little);   // e_shnum, e_shstrndx
    // Zero-filled entries whose size matches e_phentsize, one for each counted program header.
    out += std::string(56u * e.program_headers, '\0');
    return out + e.payload;
}

// A thin Mach-O file: the header, one load command (zeros) and `payload`.
struct MachImage {
    // Changing this to the 32-bit magic gives the A32BitMachOProgram row.
    std::uint32_t magic = 0xfeedfacf;  // 64-bit
    std::uint32_t cpu = kMachX86_64;
    std::uint32_t filetype = 2;  // an executable
    std::string payload = "program";
};

// Writes a 32-byte little-endian header whose one load command claims 16 bytes, then those 16 zero
// bytes, then the payload. The default image is 32 + 16 + 7 = 55 bytes.
std::string macho(const MachImage& m) {
    std::string out;
    put(out, m.magic, 4);
    put(out, m.cpu, 4);
    put(out, 3, 4);  // cpusubtype
    put(out, m.filetype, 4);
    put(out, 1, 4);   // ncmds
    put(out, 16, 4);  // sizeofcmds
    put(out, 0, 8);   // flags, reserved
    out += std::string(16, '\0');
    return out + m.payload;
}

// A fat Mach-O file of slices (CPU type, bytes), page-aligned; 64-bit entries when `wide`.
std::string fat(const std::vector<std::pair<std::uint32_t, std::string>>& slices, bool wide = false) {
    // Rounds up to a multiple of 4096: page(48) is 4096, page(4096) stays 4096 and page(0) stays
    // 0.
    auto page = [](std::size_t n) { return (n + 4095) / 4096 * 4096; };
    std::string out;
    put(out, wide ? 0xcafebabf : 0xcafebabe, 4, false);
    put(out, slices.size(), 4, false);
    std::size_t at = page(8 + slices.size() * (wide ? 32 : 20));
    std::string data;
    for (const auto& [cpu, bytes] : slices) {
        put(out, cpu, 4, false);
        put(out, 3, 4, false);
        // An offset counted from the start of the file: the page-aligned table end plus the padded
        // slices already placed.
        put(out, at + data.size(), wide ? 8 : 4, false);
        put(out, bytes.size(), wide ? 8 : 4, false);
        // The alignment as a power of two; 12 matches the 4096-byte placement used here.
        put(out, 12, 4, false);  // align
        if (wide) put(out, 0, 4, false);
        data += bytes;
        // Pads each slice so the next one begins on a page boundary.
        data.resize(page(data.size()), '\0');
    }
    // Pads the header and table out to the first slice's offset.
    out.resize(at, '\0');
    return out + data;
}

// A program of the machine the tests run on, and a package of another machine.
std::string program_image(const std::string& payload) {
    auto format = executable_format_for(build_platform_key());
    if (format->container == ExecutableFormat::Container::MachO)
        return macho({.cpu = format->machine, .payload = payload});
    return elf({.machine = static_cast<std::uint16_t>(format->machine), .payload = payload});
}
// Keeps the OS part and swaps the machine. For example, "linux-x86_64" becomes "linux-aarch64",
// and any key not ending in x86_64, such as "darwin-aarch64", becomes "darwin-x86_64".
std::string other_platform_key() {
    const std::string key = build_platform_key();
    const std::string os = key.substr(0, key.find('-'));
    return key.ends_with("x86_64") ? os + "-aarch64" : os + "-x86_64";
}
// Same construction as program_image, but for the swapped machine, so the bytes are a valid
// program that this platform must refuse.
std::string other_machine_image(const std::string& payload) {
    auto format = executable_format_for(other_platform_key());
    if (format->container == ExecutableFormat::Container::MachO)
        return macho({.cpu = format->machine, .payload = payload});
    return elf({.machine = static_cast<std::uint16_t>(format->machine), .payload = payload});
}

// Keys, a certificate and signed releases made once for the whole suite.
struct Material {
    TempDir dir;
    std::string cert_pem;
    std::string pubkey_b64;        // the configured form of the release key
    std::string other_pubkey_b64;  // another key's

    // Each sh() asserts on its command. Making the material calls external tools, so it happens
    // once, on first use, through material().
    Material() {
        const auto d = dir.path().string();
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost"
           " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
           d + "/tls.key -out " + d + "/tls.crt");
        // Uses -W, so the secret keys have no password and signing needs no input.
        sh("minisign -G -W -p " + d + "/release.pub -s " + d + "/release.sec");
        sh("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.sec");
        cert_pem = slurp(dir.path() / "tls.crt");
        // The whole .pub file text is base64-encoded, which is the form the updater's pubkey
        // setting takes.
        pubkey_b64 = base64_encode(slurp(dir.path() / "release.pub"));
        other_pubkey_b64 = base64_encode(slurp(dir.path() / "other.pub"));
    }

    // The ".minisig" text of `bytes` signed by `key` ("release" or "other") with a trusted comment.
    std::string sign(const std::string& bytes, const std::string& trusted_comment, const std::string& key = "release") {
        fs::path file = dir.path() / "to-sign";
        spit(file, bytes);
        // Removes the previous signature first, so the text read back can only come from this
        // call.
        fs::remove(dir.path() / "to-sign.minisig");
        sh("minisign -S -s " + (dir.path() / (key + ".sec")).string() + " -m " + file.string() + " -t '" +
           trusted_comment + "'");
        return slurp(dir.path() / "to-sign.minisig");
    }
};

// Built on the first call and shared by every test in the process. It is never deleted, so it
// stays alive until the process ends.
Material& material() {
    static Material* m = new Material();
    return *m;
}

// The release host: the manifest, packages by name, and staged faults.
class ReleaseHost {
public:
    // Serves TLS with the shared certificate, registers every route, binds a free loopback port
    // and listens on its own thread.
    ReleaseHost() : server_((material().dir.path() / "tls.crt").c_str(), (material().dir.path() / "tls.key").c_str()) {
        // Returns whatever manifest was last set, read under the mutex; before any set_manifest
        // call it returns an empty body.
        server_.Get("/stable/latest/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(manifest_, "application/json");
        });
        server_.Get(R"(/pkg/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string name = req.matches[1];
            // Counted before the gate, so downloads() already shows a request that is being held.
            // OneInstallAtATime waits on exactly this.
            ++downloads_;
            {
                std::unique_lock lock(mutex_);
                // Parks the request while downloads are held. Stopping the host also releases it,
                // so the destructor cannot hang on a parked request.
                gate_cv_.wait(lock, [this] { return !gated_ || stopping_; });
                if (!packages_.count(name)) {
                    // An unknown name answers 404; AMissingPackage expects that number in the
                    // updater's error.
                    res.status = 404;
                    return;
                }
            }
            std::lock_guard lock(mutex_);
            // A shared copy, so the provider keeps valid bytes after the handler returns and after
            // later put_package calls.
            auto bytes = std::make_shared<const std::string>(packages_[name]);
            res.set_content_provider(bytes->size(), "application/octet-stream",
                                     [this, bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // Caps each write at 64 KiB, so a large package goes out
                                         // in several pieces.
                                         length = std::min<size_t>(length, 1 << 16);
                                         if (!sink.write(bytes->data() + offset, length)) return false;
                                         // Counts a package only when its last byte has been
                                         // written. TheRuntimeThreadServes... waits for sent() ==
                                         // 1 before it starts counting ticks.
                                         if (offset + length == bytes->size()) ++sent_;
                                         return true;
                                     });
        });
        // Sends a byte every 50 ms for as long as the host runs.
        server_.Get("/trickle/(.+)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                // wait_for returns true only when stop or end_trickles arrived, which ends the
                // stream. Otherwise 50 ms have passed and one more byte is sent.
                if (gate_cv_.wait_for(lock, 50ms, [this] { return stopping_ || trickles_ended_; })) return false;
                // Unlocks before writing, so a slow write does not block the test's calls that
                // take the mutex.
                lock.unlock();
                return sink.write("x", 1);
            });
        });
        // Answers nothing until the host stops.
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            // Sends no head at all until the host stops, so only the updater's first-byte limit
            // can end the request.
            gate_cv_.wait(lock, [this] { return stopping_; });
            res.set_content("late", "text/plain");
        });
        // Sends the head and a few bytes, then falls silent.
        server_.Get("/pkg-silent/(.+)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 // The first call, at offset 0, sends three bytes and
                                                 // the head. Every later call blocks until stop and
                                                 // then ends the response.
                                                 if (offset == 0) {
                                                     sink.write("abc", 3);
                                                     return true;
                                                 }
                                                 std::unique_lock lock(mutex_);
                                                 gate_cv_.wait(lock, [this] { return stopping_; });
                                                 return false;
                                             });
        });
        // Lets each connection carry a single request before it is closed.
        server_.set_keep_alive_max_count(1);
        // Port 0 semantics: any free port on loopback, which url() then reports.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Sets stopping_ under the lock and wakes every waiter, so held, stalled and silent handlers
    // all return. The server can then stop and the listening thread can be joined.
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
        json manifest = {
            {"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{build_platform_key(), {{"url", url(package_path)}, {"signature", signature}}}}}};
        set_manifest(manifest.dump());
    }
    void put_package(const std::string& name, const std::string& bytes) {
        std::lock_guard lock(mutex_);
        packages_[name] = bytes;
    }
    // The notify wakes held requests so they check the gate again after it is lifted.
    void hold_downloads(bool held) {
        {
            std::lock_guard lock(mutex_);
            gated_ = held;
        }
        gate_cv_.notify_all();
    }
    // Counts every /pkg/ request, including 404s and requests still held at the gate.
    int downloads() const { return downloads_; }
    // A backstop: every trickle stream ends at its next wake-up, within 50 ms.
    void end_trickles() {
        {
            std::lock_guard lock(mutex_);
            trickles_ended_ = true;
        }
        gate_cv_.notify_all();
    }
    // Packages sent whole.
    int sent() const { return sent_; }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable gate_cv_;
    // gated_, stopping_ and trickles_ended_ are read and written only under mutex_, and their
    // waiters sleep on gate_cv_.
    bool gated_ = false;
    bool stopping_ = false;
    bool trickles_ended_ = false;
    std::string manifest_;
    std::map<std::string, std::string> packages_;
    // Atomic because handler threads bump these without the lock while the test thread reads them.
    std::atomic<int> downloads_{0};
    std::atomic<int> sent_{0};
};

// Written to the target before each test. Every refused install must leave these bytes and the
// 0750 mode in place.
const std::string kOldProgram = "#!/bin/sh\necho old\n";

class UpdaterTest : public ::testing::Test {
public:
    void SetUp() override {
        // The target sits alone in bin/, so strays() sees only what an install leaves behind.
        target = tmp.path() / "bin" / "tembra-printer-client";
        fs::create_directories(target.parent_path());
        spit(target, kOldProgram);
        // An unusual mode, so the tests can tell whether an install keeps the old file's mode.
        fs::permissions(target, fs::perms(0750));
    }

    // The default version 0.2.0 is the running version that offers are compared against. Packages
    // are capped at 1 << 20 = 1048576 bytes, the figure in APackageTooLarge's error. extra_ca_pem
    // makes the self-signed host trusted.
    UpdaterConfig config(const std::string& version = "0.2.0") const {
        UpdaterConfig c;
        c.endpoints = {host.url("/stable/latest/latest.json")};
        c.pubkey = material().pubkey_b64;
        c.current_version = version;
        c.platform_key = build_platform_key();
        c.target = target;
        c.manifest_limits = {2s, 2s, 20s, kManifestMaxBytes};
        c.package_limits = {2s, 2s, 20s, 1 << 20};
        c.extra_ca_pem = material().cert_pem;
        return c;
    }
    // Creation can fail; that failure is recorded together with the updater's own error text.
    Updater updater(UpdaterConfig c) const {
        auto u = Updater::create(std::move(c));
        EXPECT_TRUE(u.ok()) << u.error();
        return std::move(*u);
    }
    // The trusted comment of a genuine release.
    static std::string comment_for(const std::string& version, const std::string& name,
                                   const std::string& platform = build_platform_key()) {
        return "timestamp:1765000000 version:" + version + " file:" + name + " platform:" + platform;
    }
    // Publishes `bytes` as package `name`, signed for `version` (or with another comment or key).
    void publish(const std::string& version, const std::string& name, const std::string& bytes,
                 std::optional<std::string> comment = std::nullopt, const std::string& key = "release") {
        host.put_package(name, bytes);
        host.offer(version, "/pkg/" + name, material().sign(bytes, comment.value_or(comment_for(version, name)), key));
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

struct PrecedenceRow {
    const char* name;
    const char* low;
    const char* high;
};

class SemanticPrecedence : public ::testing::TestWithParam<PrecedenceRow> {};

// Checks both directions, so each row also confirms the comparison is antisymmetric. MinorByNumber
// shows that fields compare as numbers: 9 < 10, even though "9" > "10" as text.
TEST_P(SemanticPrecedence, OrdersTheLowerFirst) {
    const PrecedenceRow& c = GetParam();
    auto a = parse_version(c.low), b = parse_version(c.high);
    ASSERT_TRUE(a && b) << c.low << " " << c.high;
    EXPECT_LT(compare_precedence(*a, *b), 0) << c.low << " < " << c.high;
    EXPECT_GT(compare_precedence(*b, *a), 0) << c.high << " > " << c.low;
}

INSTANTIATE_TEST_SUITE_P(Rows, SemanticPrecedence,
                         ::testing::Values(PrecedenceRow{"Patch", "0.2.0", "0.2.1"},
                                           PrecedenceRow{"Minor", "0.2.0", "0.3.0"},
                                           PrecedenceRow{"MinorByNumber", "0.9.0", "0.10.0"},
                                           PrecedenceRow{"PreReleaseBeforeItsRelease", "0.2.0-rc.1", "0.2.0"},
                                           PrecedenceRow{"FewerPreReleaseFieldsFirst", "1.0.0-alpha", "1.0.0-alpha.1"},
                                           PrecedenceRow{"NumericFieldBeforeText", "1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                           PrecedenceRow{"PreReleaseFieldsByNumber", "1.0.0-beta.2", "1.0.0-beta.11"},
                                           PrecedenceRow{"MajorPreReleaseBeforeItsRelease", "1.0.0-rc.1", "1.0.0"},
                                           PrecedenceRow{"Major", "0.2.0", "1.0.0"}),
                         RowName{});

TEST(Versions, BuildMetadataDoesNotCountAndMalformedVersionsAreRefused) {
    // Build metadata is ignored, so "0.2.0+build.7" ranks equal to "0.2.0".
    EXPECT_EQ(compare_precedence(*parse_version("0.2.0+build.7"), *parse_version("0.2.0")), 0);
    // Rejects missing or extra fields, a "v" prefix, leading zeros, an empty pre-release or build
    // part, an empty dot field and non-numeric core fields.
    for (const char* bad :
         {"", "0.2", "0.2.0.1", "v0.2.0", "01.2.0", "0.2.0-", "0.2.0-01", "0.2.0+", "0.2.0-a..b", "0.2.x"}) {
        EXPECT_FALSE(parse_version(bad)) << bad;
    }
}

struct ExecutableRow {
    const char* name;
    const char* platform;
    std::string bytes;
    // When set, the expected error is "The package is not a program for <platform>: " followed by
    // this text.
    std::string refusal;  // empty: accepted
};

// The rows look up their own platform's format, so the Linux and Darwin rows all run on whichever
// machine the tests use.
std::vector<ExecutableRow> executable_rows() {
    // The universal image holds both thin images, so either Darwin machine finds its own slice.
    const std::string thin_x86 = macho({.cpu = kMachX86_64}), thin_arm = macho({.cpu = kMachArm64});
    const std::string universal = fat({{kMachX86_64, thin_x86}, {kMachArm64, thin_arm}});
    return {
        {"AnX86_64Program", "linux-x86_64", elf({.machine = kElfX86_64}), ""},
        {"AnAArch64Program", "linux-aarch64", elf({.machine = kElfAarch64}), ""},
        {"AFixedAddressProgram", "linux-x86_64", elf({.type = 2, .machine = kElfX86_64}), ""},
        {"AArch64OnX86_64", "linux-x86_64", elf({.machine = kElfAarch64}), "it is an ELF file for AArch64, not x86-64"},
        {"X86_64OnAArch64", "linux-aarch64", elf({.machine = kElfX86_64}), "it is an ELF file for x86-64, not AArch64"},
        {"A32BitProgram", "linux-x86_64", elf({.elf_class = 1, .machine = 3}), "it is not a 64-bit ELF file"},
        {"ABigEndianProgram", "linux-aarch64", elf({.encoding = 2, .machine = kElfAarch64}),
         "it is a big-endian ELF file"},
        {"AnObjectFile", "linux-x86_64", elf({.type = 1, .machine = kElfX86_64}),
         "it is an ELF file of type 1, not an executable"},
        {"NoProgramHeaders", "linux-x86_64", elf({.machine = kElfX86_64, .program_headers = 0}),
         "it has no program headers"},
        {"ProgramHeadersCutOff", "linux-x86_64", elf({.machine = kElfX86_64, .payload = ""}).substr(0, 100),
         "its program headers lie outside the file"},
        {"ACutHeader", "linux-x86_64", elf({.machine = kElfX86_64}).substr(0, 40), "it is too short for an ELF header"},
        {"AScript", "linux-x86_64", "#!/bin/sh\necho new\n", "it is not an ELF file"},
        {"Nothing", "linux-x86_64", "", "it is not an ELF file"},
        {"AMachOProgram", "linux-x86_64", thin_x86, "it is not an ELF file"},
        {"AThinX86_64Program", "darwin-x86_64", thin_x86, ""},
        {"AThinArm64Program", "darwin-aarch64", thin_arm, ""},
        {"Arm64OnX86_64", "darwin-x86_64", thin_arm, "it is a Mach-O file for arm64, not x86_64"},
        {"AUniversalProgramOnX86_64", "darwin-x86_64", universal, ""},
        {"AUniversalProgramOnArm64", "darwin-aarch64", universal, ""},
        {"AFatFileWith64BitEntries", "darwin-aarch64", fat({{kMachArm64, thin_arm}}, true), ""},
        {"AFatFileWithoutTheSlice", "darwin-aarch64", fat({{kMachX86_64, thin_x86}}),
         "it is a fat Mach-O file without an arm64 slice"},
        {"AFatEntryWhoseBytesAreAnotherCpus", "darwin-aarch64", fat({{kMachArm64, thin_x86}}),
         "its arm64 slice is a Mach-O file for x86_64, not arm64"},
        {"ASliceBeyondTheEnd", "darwin-x86_64", fat({{kMachX86_64, thin_x86}}).substr(0, 4096 + 8),
         "its x86_64 slice lies outside the file"},
        // Java class files share the fat magic; their version reads as a count of slices.
        {"AJavaClassFile", "darwin-x86_64", std::string("\xca\xfe\xba\xbe\x00\x00\x00\x34", 8) + "junk",
         "its fat Mach-O header is cut short"},
        {"A32BitMachOProgram", "darwin-x86_64", macho({.magic = 0xfeedface, .cpu = 7}), "it is a 32-bit Mach-O file"},
        {"ADynamicLibrary", "darwin-x86_64", macho({.cpu = kMachX86_64, .filetype = 6}),
         "it is a Mach-O file of type 6, not an executable"},
        {"AnELFProgram", "darwin-x86_64", elf({.machine = kElfX86_64}), "it is not a Mach-O file"},
    };
}

class ExecutableCheck : public ::testing::TestWithParam<ExecutableRow> {};

TEST_P(ExecutableCheck, OnlyProgramsOfThePlatform) {
    const ExecutableRow& c = GetParam();
    // The format comes from the row's platform, not the build platform.
    auto format = executable_format_for(c.platform);
    ASSERT_TRUE(format.ok()) << c.platform;
    auto checked = check_executable(c.bytes, *format);
    if (c.refusal.empty()) {
        EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error();
        return;
    }
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), "The package is not a program for " + std::string(c.platform) + ": " + c.refusal)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ExecutableCheck, ::testing::ValuesIn(executable_rows()), RowName{});

struct OfferRow {
    const char* name;
    const char* offered;
    bool update;
};

// The running version is 0.2.0. A version that is not higher still gives an ok result, but with an
// empty optional. For example, 0.2.0-rc.1 ranks below 0.2.0 and is not offered, while 1.0.0-beta
// ranks above it and is offered.
class OffersOnlyAHigherVersion : public UpdaterTest, public ::testing::WithParamInterface<OfferRow> {};

TEST_P(OffersOnlyAHigherVersion, ThanTheRunningOne) {
    const OfferRow& c = GetParam();
    auto u = updater(config());
    publish(c.offered, "tembra-printer-client", "new");
    auto checked = run(u.check());
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(checked->has_value(), c.update) << c.offered;
    if (*checked) {
        EXPECT_EQ((*checked)->version, c.offered);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OffersOnlyAHigherVersion,
                         ::testing::Values(OfferRow{"TheSameVersion", "0.2.0", false},
                                           OfferRow{"ALowerVersion", "0.1.9", false},
                                           OfferRow{"APreReleaseOfIt", "0.2.0-rc.1", false},
                                           OfferRow{"ItWithBuildMetadata", "0.2.0+build.5", false},
                                           OfferRow{"APatch", "0.2.1", true}, OfferRow{"AMinor", "0.3.0", true},
                                           OfferRow{"ATwoDigitMinor", "0.10.0", true},
                                           OfferRow{"AMajorPreRelease", "1.0.0-beta", true}),
                         RowName{});

struct ManifestErrorRow {
    const char* name;
    std::string manifest;
    std::string error;  // the beginning of the updater's text
};

class ManifestErrors : public UpdaterTest, public ::testing::WithParamInterface<ManifestErrorRow> {};

TEST_P(ManifestErrors, EndTheCheck) {
    const ManifestErrorRow& c = GetParam();
    auto u = updater(config());
    host.set_manifest(c.manifest);
    auto checked = run(u.check());
    ASSERT_FALSE(checked.ok()) << c.manifest;
    // rfind with position 0 is true only when the error begins with the row's prefix; the text
    // that follows may vary.
    EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestErrors,
    ::testing::Values(ManifestErrorRow{"NotJson", "not json", "The update manifest is not JSON: "},
                      ManifestErrorRow{"NoVersion", R"({"platforms":{}})",
                                       "Invalid update manifest: missing field `version`"},
                      ManifestErrorRow{"NoPackageForThisPlatform", R"({"version":"0.3.0","platforms":{}})",
                                       "The update manifest has no package for " + build_platform_key()},
                      ManifestErrorRow{"NotASemanticVersion",
                                       R"({"version":"three","platforms":{")" + build_platform_key() +
                                           R"(":{"url":"https://x/p","signature":"s"}}})",
                                       "The update manifest's version three is not a semantic version"}),
    RowName{});

TEST_F(UpdaterTest, OnlyHttpsWithATrustedCertificate) {
    auto plain = config();
    // Not HTTPS, so it is refused, and the error names the full URL.
    plain.endpoints = {"http://127.0.0.1:9/stable/latest/latest.json"};
    auto refused = run(updater(plain).check());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Not an HTTPS URL: http://127.0.0.1:9/stable/latest/latest.json");

    // Without the test's certificate authority the host is not trusted.
    auto untrusted = config();
    // Without the extra CA the self-signed host fails verification. Only the presence of some
    // error text is checked.
    untrusted.extra_ca_pem.clear();
    publish("0.3.0", "p", "new");
    auto failed = run(updater(untrusted).check());
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().empty());

    // An empty key and bytes that are not a key both fail at create, before any request is made.
    EXPECT_FALSE(Updater::create([&] {
                     auto c = config();
                     c.pubkey = "";
                     return c;
                 }())
                     .ok());
    EXPECT_FALSE(Updater::create([&] {
                     auto c = config();
                     c.pubkey = base64_encode("not a key");
                     return c;
                 }())
                     .ok());
    // A machine whose programs have no known format is offered nothing it could not check.
    auto unknown = Updater::create([&] {
        auto c = config();
        // A platform with no known executable format fails at create with the text below.
        c.platform_key = "linux-i686";
        return c;
    }());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Updates are not available for platform linux-i686");
}

TEST_F(UpdaterTest, InstallsOverTheProgramKeepingItsModeThenRestartsIntoIt) {
    fs::path marker = tmp.path() / "started";
    fs::path lock = tmp.path() / "instance.lock";
    // The probe reads this lock file's presence when it starts. Removing it in the restart
    // callback must happen before the new program runs.
    spit(lock, "");
    // The new program, a real one of this machine, records whether the old one's lock was
    // gone when it started.
    ScopedEnv probe_lock("TEMBRA_PROBE_LOCK", lock.string());
    ScopedEnv probe_marker("TEMBRA_PROBE_MARKER", marker.string());
    // The probe's compiled binary, so the package passes this machine's executable check.
    const std::string new_program = slurp(TEMBRA_RESTART_PROBE);
    publish("0.3.0", "tembra-printer-client-0.3.0", new_program);
    auto u = updater(config());
    auto checked = run(u.check());
    ASSERT_TRUE(checked.ok() && *checked) << (checked.ok() ? "no update" : checked.error());
    auto installed = run(u.download_and_install(**checked));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(slurp(target), new_program);
    // Mode 0750 survives the install, and strays() confirms no temporary file was left.
    EXPECT_EQ(mode_of(target), 0750u);
    EXPECT_TRUE(strays().empty());

    // The callback removes the lock. A marker reading "free" shows the callback ran before the new
    // program started.
    auto started = start_program_after([&] { fs::remove(lock); }, target.string(), {});
    ASSERT_TRUE(started.ok()) << started.error();
    // The probe writes the marker whole and then renames it into place, so once it exists its full
    // text can be read.
    ASSERT_TRUE(spin_until([&] { return fs::exists(marker); }));
    EXPECT_EQ(slurp(marker), "free\n");
}

struct RefusedRow {
    const char* name;
    std::function<void(UpdaterTest&)> stage;
    std::string error;  // the beginning of the updater's text
};

// The lambdas capture by value, so they outlive this function. Every row passes check() and fails
// only at download_and_install.
std::vector<RefusedRow> refused_rows() {
    const std::string good = program_image("new");
    const std::string name = "tembra-printer-client-0.3.0";
    const std::string key = build_platform_key();
    const std::string not_a_program = "The package is not a program for " + key + ": ";
    return {
        {"AFlippedByte",
         [=](UpdaterTest& t) {
             t.publish("0.3.0", name, good);
             std::string flipped = good;
             // Changes a byte inside the ELF magic. The expected error is a signature mismatch,
             // not "not an ELF file", which shows the signature is checked before the format.
             flipped[3] ^= 0x01;
             t.host.put_package(name, flipped);
         },
         "The package signature does not match the package"},
        {"AnotherKey", [=](UpdaterTest& t) { t.publish("0.3.0", name, good, std::nullopt, "other"); },
         "The package is signed with another key (key id "},
        {"ATamperedTrustedComment",
         [=](UpdaterTest& t) {
             std::string sig = material().sign(good, "version:0.2.5 file:" + name + " platform:" + key);
             auto at = sig.find("version:0.2.5");
             // Both strings are 13 characters long, so only the comment's text changes. Its
             // signature over the comment then no longer matches.
             sig.replace(at, 13, "version:0.3.0");
             t.host.put_package(name, good);
             t.host.offer("0.3.0", "/pkg/" + name, sig);
         },
         "The signature's trusted comment does not match its signature"},
        // A genuinely signed older release served under a newer version.
        {"AnOldPackageReplayed",
         [=](UpdaterTest& t) {
             t.host.put_package(name, good);
             // A valid signature whose comment names 0.2.5 while the manifest offers 0.3.0. The
             // error quotes the whole comment together with the expected version, file and
             // platform.
             t.host.offer("0.3.0", "/pkg/" + name,
                          material().sign(good, "version:0.2.5 file:tembra-printer-client-0.2.5 platform:" + key));
         },
         "The package signature is for another release (trusted comment \"version:0.2.5 "
         "file:tembra-printer-client-0.2.5 platform:" +
             key +
             "\", expected version 0.3.0, file tembra-printer-client-0.3.0 "
             "and platform " +
             key + ")"},
        // Another machine's genuine package listed under this machine's key.
        {"APackageSignedForAnotherPlatform",
         [=](UpdaterTest& t) {
             t.publish("0.3.0", name, other_machine_image("new"),
                       UpdaterTest::comment_for("0.3.0", name, other_platform_key()));
         },
         "The package signature is for another release (trusted comment \"" +
             UpdaterTest::comment_for("0.3.0", name, other_platform_key()) + "\", expected version 0.3.0, file " +
             name + " and platform " + key + ")"},
        {"ASignatureThatNamesNoPlatform",
         [=](UpdaterTest& t) { t.publish("0.3.0", name, good, "version:0.3.0 file:" + name); },
         "The package signature is for another release"},
        {"APlatformFieldThatOnlyBeginsLikeThisOne",
         [=](UpdaterTest& t) {
             // The platform must match in full; the key followed by "-musl" only shares a prefix
             // with it.
             t.publish("0.3.0", name, good, "version:0.3.0 file:" + name + " platform:" + key + "-musl");
         },
         "The package signature is for another release"},
        // Signed for this platform, yet not a program it can run.
        {"ASignedScript", [=](UpdaterTest& t) { t.publish("0.3.0", name, "#!/bin/sh\necho new\n"); }, not_a_program},
        {"ASignedProgramOfAnotherMachine",
         [=](UpdaterTest& t) { t.publish("0.3.0", name, other_machine_image("new")); }, not_a_program},
        {"ASigned32BitProgram", [=](UpdaterTest& t) { t.publish("0.3.0", name, elf({.elf_class = 1, .machine = 3})); },
         not_a_program},
        {"TheRightReleaseUnderAnotherFileName",
         [=](UpdaterTest& t) {
             t.host.put_package("other-name", good);
             // The comment names the right file, but the URL serves "other-name", so the file
             // seems to be compared with the URL's last segment.
             t.host.offer("0.3.0", "/pkg/other-name", material().sign(good, UpdaterTest::comment_for("0.3.0", name)));
         },
         "The package signature is for another release"},
        {"APackageTooLarge",
         [=](UpdaterTest& t) { t.publish("0.3.0", name, program_image(std::string(1 << 20, 'x'))); },
         "The download is larger than 1048576 bytes"},
        {"AMissingPackage",
         [=](UpdaterTest& t) {
             t.host.offer("0.3.0", "/pkg/absent", material().sign(good, UpdaterTest::comment_for("0.3.0", "absent")));
         },
         "The update server answered HTTP 404"},
        {"ASignatureThatIsNotMinisigns",
         [=](UpdaterTest& t) {
             t.host.put_package(name, good);
             // Text that cannot be parsed as a minisign signature fails with its own message.
             t.host.offer("0.3.0", "/pkg/" + name, "garbage");
         },
         "The package signature is not a minisign signature"},
    };
}

class RefusedPackages : public UpdaterTest, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedPackages, LeaveTheRunningVersion) {
    const RefusedRow& c = GetParam();
    auto u = updater(config());
    // Staged after the updater is created, so the host's manifest and packages reflect this row
    // when check() runs.
    c.stage(*this);
    auto checked = run(u.check());
    ASSERT_TRUE(checked.ok() && *checked) << c.name;
    auto installed = run(u.download_and_install(**checked));
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_EQ(installed.error().rfind(c.error, 0), 0u) << c.name << ": " << installed.error();
    // Every refusal keeps the old bytes and mode and leaves no temporary file.
    EXPECT_EQ(slurp(target), kOldProgram) << c.name;
    EXPECT_EQ(mode_of(target), 0750u) << c.name;
    EXPECT_TRUE(strays().empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedPackages, ::testing::ValuesIn(refused_rows()), RowName{});

TEST_F(UpdaterTest, AStalledServerEndsInAnError) {
    auto c = config();
    // /stall never answers, so the 300 ms first-byte limit ends the check with the exact text
    // below.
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
    // "abc" is genuinely signed, so only the host going silent after those three bytes can end the
    // install.
    host.offer("0.3.0", "/pkg-silent/" + name, material().sign("abc", comment_for("0.3.0", name)));
    auto release = run(u.check());
    ASSERT_TRUE(release.ok() && *release);
    auto installed = run(u.download_and_install(**release));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(),
              "The update server went silent for 300 ms while sending " + host.url("/pkg-silent/" + name));
    EXPECT_EQ(slurp(target), kOldProgram);
}

// A server that sends a byte every 50 ms forever never falls silent: only the overall limit
// ends it.
struct TrickleRow {
    const char* name;
    bool package;  // else the manifest trickles
};

class ATricklingServer : public UpdaterTest, public ::testing::WithParamInterface<TrickleRow> {};

TEST_P(ATricklingServer, EndsWithinTheOverallLimit) {
    const TrickleRow& k = GetParam();
    const std::string name = "tembra-printer-client-0.3.0";
    auto c = config();
    const std::string url = host.url("/trickle/" + (k.package ? name : std::string("latest.json")));
    (k.package ? c.package_limits : c.manifest_limits).total = 700ms;  // the silence limit is 2 s
    if (k.package) {
        host.offer("0.3.0", "/trickle/" + name, material().sign("x", comment_for("0.3.0", name)));
    } else {
        c.endpoints = {url};
    }
    auto u = updater(c);
    std::optional<std::string> error;
    // Records the error text, or a sentinel such as "no failure" or "installed", so a wrong
    // outcome shows up in the final comparison.
    auto attempt = [&]() -> QCoro::Task<> {
        auto checked = co_await u.check();
        if (!k.package || !checked.ok() || !*checked) {
            error = checked.ok() ? std::string("no failure") : checked.error();
            co_return;
        }
        auto installed = co_await u.download_and_install(**checked);
        error = installed.ok() ? std::string("installed") : installed.error();
    };
    auto running = attempt();
    // Generous against the 700 ms; should it go on, the host's trickles end it.
    const bool ended = spin_until([&] { return error.has_value(); }, 15s);
    // If the limit did not fire, ending the trickles lets the attempt finish, so the test reports
    // the failure instead of hanging.
    if (!ended) host.end_trickles();
    ASSERT_TRUE(spin_until([&] { return error.has_value(); })) << k.name;
    EXPECT_TRUE(ended) << k.name << ": still receiving after 15 s";
    EXPECT_EQ(*error, "The update server took longer than 700 ms to send " + url) << k.name;
    EXPECT_EQ(slurp(target), kOldProgram);
}

INSTANTIATE_TEST_SUITE_P(Rows, ATricklingServer,
                         ::testing::Values(TrickleRow{"TheManifest", false}, TrickleRow{"ThePackage", true}),
                         RowName{});

// What the runtime thread runs in the test below. The state is shared, so a failed assertion
// cannot leave a coroutine pointing into a finished test.
struct RuntimeProbe {
    std::atomic<int> ticks{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> ticker_ended{false};
    std::atomic<bool> install_ended{false};
    std::mutex mutex;
    std::optional<Result<void>> installed;
};

// Counts 10 ms sleeps on the runtime thread. Ticks that keep rising show the thread is not
// blocked.
QCoro::Task<> tick(std::shared_ptr<RuntimeProbe> probe) {
    while (!probe->stop) {
        co_await QCoro::sleepFor(10ms);
        ++probe->ticks;
    }
    probe->ticker_ended = true;
}

// Stores the result under the mutex before setting install_ended, so once the flag is seen the
// result is readable.
QCoro::Task<> install_on_runtime(std::shared_ptr<const Updater> updater, UpdateRelease release,
                                 std::shared_ptr<RuntimeProbe> probe) {
    auto installed = co_await updater->download_and_install(std::move(release));
    {
        std::lock_guard lock(probe->mutex);
        probe->installed = std::move(installed);
    }
    probe->install_ended = true;
}

// Occupies every thread of the blocking pool until released.
class PoolHold {
public:
    // One job per pool thread. Each job bumps `holding` and then waits for `released`; holding_all
    // gives them up to 10 s to start.
    PoolHold() : count_(Runtime::instance().blocking_pool()->maxThreadCount()) {
        for (int i = 0; i < count_; ++i) {
            // The state is captured by shared pointer, so the jobs never point into a destroyed
            // PoolHold.
            held_.push_back(Runtime::instance().run_blocking([state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->holding;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            }));
        }
    }
    // Releases the jobs first and then waits for each one, so no pool thread is left blocked after
    // the hold ends.
    ~PoolHold() {
        release();
        for (auto& h : held_) h.waitForFinished();
    }
    bool holding_all() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [this] { return state_->holding == count_; });
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int holding = 0;
        bool released = false;
    };
    int count_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<Blocking<void>> held_;
};

// The package is checked and installed on the blocking pool: with every pool thread held, a
// package that has arrived whole waits, untouched, while the runtime thread keeps serving.
TEST_F(UpdaterTest, TheRuntimeThreadServesWhileAPackageIsVerifiedAndInstalled) {
    const std::string name = "tembra-printer-client-0.3.0";
    // An 8 MiB package, with the cap raised to 64 MiB, so it arrives in many 64 KiB pieces.
    const std::string large = program_image(std::string(8 << 20, 'p'));
    publish("0.3.0", name, large);
    auto c = config();
    c.package_limits.max_bytes = 64 << 20;
    auto u = std::make_shared<const Updater>(updater(c));
    auto release = run(u->check());
    ASSERT_TRUE(release.ok() && *release);

    auto probe = std::make_shared<RuntimeProbe>();
    // Stops the ticker on any exit from the test, including a failed ASSERT, so its coroutine
    // ends.
    struct StopTicker {
        std::shared_ptr<RuntimeProbe> probe;
        ~StopTicker() { probe->stop = true; }
    } stop_ticker{probe};
    Runtime::instance().spawn([probe] { return tick(probe); });
    ASSERT_TRUE(spin_until([&] { return probe->ticks > 0; }));

    PoolHold pool;
    ASSERT_TRUE(pool.holding_all());
    Runtime::instance().spawn([u, r = **release, probe] { return install_on_runtime(u, r, probe); });
    // Waits until the host has sent the whole package. Any remaining work then belongs to checking
    // and installing on the held pool.
    ASSERT_TRUE(spin_until([&] { return host.sent() == 1; }));
    const int sent_at = probe->ticks;
    // 30 more ticks, about 300 ms at 10 ms each, while the install stays unfinished and the target
    // keeps its old bytes.
    ASSERT_TRUE(spin_until([&] { return probe->ticks >= sent_at + 30; }));
    EXPECT_FALSE(probe->install_ended);
    EXPECT_EQ(slurp(target), kOldProgram);

    pool.release();
    // After the pool is released the install gets up to 60 s, and then the ticks must keep rising.
    ASSERT_TRUE(spin_until([&] { return probe->install_ended.load(); }, 60s));
    {
        std::lock_guard lock(probe->mutex);
        ASSERT_TRUE(probe->installed->ok()) << probe->installed->error();
    }
    EXPECT_EQ(slurp(target), large);
    const int installed_at = probe->ticks;
    EXPECT_TRUE(spin_until([&] { return probe->ticks > installed_at; }));
    probe->stop = true;
    EXPECT_TRUE(spin_until([&] { return probe->ticker_ended.load(); }));
}

// Temporary packages of an interrupted install go before the next install; nothing else does.
TEST_F(UpdaterTest, AnInstallRemovesOnlyItsOwnLeftOvers) {
    // Only regular files owned by this user, named "." + target name + ".update-" + exactly six
    // letters or digits, are removed. Five or seven characters, a '-' inside, a ".bak" suffix, no
    // leading dot or another base name all stay.
    const fs::path dir = target.parent_path();
    const fs::path elsewhere = tmp.path() / "elsewhere";
    spit(elsewhere, "keep");
    enum Kind { kFile, kFolder, kLink, kOtherUsers };
    struct Case {
        const char* name;
        Kind kind;
        bool removed;
    };
    const Case cases[] = {
        {".tembra-printer-client.update-Ab3xYz", kFile, true},
        {".tembra-printer-client.update-000000", kFile, true},
        {".tembra-printer-client.update-Ab3xY", kFile, false},
        {".tembra-printer-client.update-Ab3xYz7", kFile, false},
        {".tembra-printer-client.update-Ab3-Yz", kFile, false},
        {".tembra-printer-client.update-Ab3xYz.bak", kFile, false},
        {"tembra-printer-client.update-Ab3xYz", kFile, false},
        {".tembra-printer-client-old.update-Ab3xYz", kFile, false},
        {".other.update-Ab3xYz", kFile, false},
        {".tembra-printer-client.update-Folder", kFolder, false},
        {".tembra-printer-client.update-Link12", kLink, false},
        {".tembra-printer-client.update-Nobody", kOtherUsers, false},
    };
    // Another account's file needs root to be made here.
    const bool other_users = ::geteuid() == 0;
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        switch (c.kind) {
            case kFile: spit(p, "left over"); break;
            case kFolder:
                fs::create_directory(p);
                spit(p / "inside", "x");
                break;
            // The link points outside the directory. Removing anything through it would change
            // "elsewhere".
            case kLink: fs::create_symlink(elsewhere, p); break;
            case kOtherUsers:
                if (!other_users) break;
                spit(p, "theirs");
                ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                break;
        }
    }
    const std::string name = "tembra-printer-client-0.3.0";
    publish("0.3.0", name, program_image("new"));
    auto u = updater(config());
    auto release = run(u.check());
    ASSERT_TRUE(release.ok() && *release);
    auto installed = run(u.download_and_install(**release));
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(slurp(target), program_image("new"));
    for (const auto& c : cases) {
        if (c.kind == kOtherUsers && !other_users) continue;
        // symlink_status checks the link itself, not the file it points to.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
    }
    EXPECT_EQ(slurp(elsewhere), "keep");
    EXPECT_EQ(slurp(dir / ".tembra-printer-client.update-Folder" / "inside"), "x");
}

TEST_F(UpdaterTest, OneInstallAtATime) {
    const std::string name = "tembra-printer-client-0.3.0";
    publish("0.3.0", name, program_image("new"));
    auto u = updater(config());
    auto release = run(u.check());
    ASSERT_TRUE(release.ok() && *release);
    host.hold_downloads(true);
    std::optional<Result<void>> first;
    auto task = [&]() -> QCoro::Task<> { first = co_await u.download_and_install(**release); };
    auto running = task();
    // Waits until the first install's request is parked at the host, so that install is known to
    // be in flight.
    ASSERT_TRUE(spin_until([&] { return host.downloads() == 1; }));
    // Refused at once while the first install runs, with no request of its own. downloads() stays
    // at 1.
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
    // The check receives the written bytes. Its error is returned as is, the target keeps "old",
    // and the directory is left with one entry, so the temporary file is gone.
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

    // A target that does not exist fails the install.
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
    const std::string question =
        "ask|Update Available|A new version (0.3.0) is available. Do you want to download and install it now?";
    struct Case {
        const char* what;
        std::function<void()> stage;
        bool answer;
        std::vector<std::string> dialogs;
        std::vector<std::string> log;
    };
    const std::string name = "tembra-printer-client-0.3.0";
    // The cases run in order on one host and one target, and each stage replaces the offer.
    // "installed" comes last, so the target ends up with program_image("new").
    const Case cases[] = {
        {"no update",
         [&] { publish("0.2.0", name, "x"); },
         false,
         {"info|Check for Updates|You are running the latest version of Tembra Printer Client."},
         {"INFO [updater] Checking for updates...", "INFO [updater] No updates available"}},
        {"unreachable",
         [&] { host.set_manifest("{"); },
         false,
         {"error|Check for Updates|An error occurred while checking for updates. Please try again later."},
         {"INFO [updater] Checking for updates...",
          "ERROR [updater] Failed to check for updates: The update manifest is not JSON: "}},
        {"declined",
         [&] { publish("0.3.0", name, "#!/bin/sh\n"); },
         false,
         {question},
         {"INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0"}},
        {"bad signature",
         [&] {
             publish("0.3.0", name, "#!/bin/sh\n");
             // Replaced after signing, so the download fails the signature check and the error
             // reaches both a dialog and the log.
             host.put_package(name, "#!/bin/sh\n\n");
         },
         true,
         {question,
          "error|Check for Updates|The update could not be installed: The package signature does not match the package"},
         {"INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0",
          "ERROR [updater] Failed to install update: The package signature does not match the package"}},
        {"installed",
         [&] { publish("0.3.0", name, program_image("new")); },
         true,
         {question, "info|Check for Updates|The update has been installed. The app will now restart.", "restart"},
         {"INFO [updater] Checking for updates...", "INFO [updater] Update available: 0.3.0",
          "INFO [updater] Update installed, restarting"}},
    };
    for (const auto& c : cases) {
        c.stage();
        DialogShell shell;
        shell.answer = c.answer;
        Services state;
        state.updater = std::make_shared<UpdaterConfig>(config());
        LogCapture log;
        run(check_for_updates(AppHandle{&shell, &state}));
        EXPECT_EQ(shell.seen, c.dialogs) << c.what;
        std::vector<std::string> lines;
        for (const auto& r : log.records()) {
            // Keeps only records whose target mentions "updater", formatted as "LEVEL message".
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
    EXPECT_EQ(slurp(target), program_image("new"));

    // Without a configured updater the check fails like an unreachable endpoint.
    DialogShell shell;
    // With no updater config, the check logs "not configured" and shows the same dialog as an
    // unreachable endpoint.
    Services empty;
    LogCapture log;
    run(check_for_updates(AppHandle{&shell, &empty}));
    EXPECT_EQ(shell.seen,
              (std::vector<std::string>{
                  "error|Check for Updates|An error occurred while checking for updates. Please try again later."}));
    EXPECT_TRUE(log.contains("[updater] Failed to check for updates: The updater is not configured"));
}

}  // namespace
}  // namespace tembra::testing
