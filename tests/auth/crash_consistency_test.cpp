// Records survive a writer killed at any moment: a child process rewrites the four records in a
// loop and is killed with SIGKILL at random points; after each kill every record reads back,
// through the program's own readers, as the value it held before or one written since, never
// torn or missing, and reading them deletes nothing.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "auth/auth_service.h"
#include "auth/organizations.h"
#include "auth/storage.h"
#include "auth/writer_records.h"
#include "common/files.h"
#include "net/http.h"
#include "support/test_support.h"

namespace tembra::testing {
namespace {

class NoSecretStore : public SecretStore {
public:
    Result<std::optional<std::string>> get() override { return make_error("no credential store"); }
    Result<void> set(const std::string&) override { return make_error("no credential store"); }
};

// Starts the writer and returns once it has begun writing; -1 when it could not start. With
// `rounds` it ends by itself after that many rounds.
pid_t start_writer(const std::filesystem::path& dir, unsigned long long first_round,
                   std::optional<unsigned long long> rounds = std::nullopt) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::string round = std::to_string(first_round);
        std::string count = rounds ? std::to_string(*rounds) : std::string();
        ::execl(TEMBRA_RECORD_WRITER, TEMBRA_RECORD_WRITER, dir.c_str(), round.c_str(),
                rounds ? count.c_str() : nullptr, nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char line[16] = {};
    ssize_t n = pid > 0 ? ::read(out[0], line, sizeof line - 1) : -1;
    ::close(out[0]);
    if (n <= 0) return -1;
    return pid;
}

// The round whose value `text` is (the digits after `prefix`), when `make` of that round gives
// back exactly `value`; absent for anything else.
template <class T, class Make>
std::optional<unsigned long long> round_of(const T& value, const std::string& text, std::string_view prefix,
                                           Make make) {
    if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size()) return std::nullopt;
    std::string digits = text.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) return std::nullopt;
    unsigned long long n = std::stoull(digits);
    if (!(make(n) == value)) return std::nullopt;
    return n;
}

// Old or new: the round read back is the one seen before, or one of the rounds of this run.
::testing::AssertionResult old_or_new(std::optional<unsigned long long> round, unsigned long long& before,
                                      unsigned long long first, unsigned long long last, const std::string& text) {
    if (!round) return ::testing::AssertionFailure() << "a value nobody wrote: " << text;
    if (*round != before && (*round < first || *round > last)) {
        return ::testing::AssertionFailure()
               << "round " << *round << " is neither the old " << before << " nor one of this run's";
    }
    before = *round;
    return ::testing::AssertionSuccess();
}

TEST(CrashConsistency, RecordsReadBackAsOldOrNewAfterAKillAtAnyMoment) {
    TempDir tmp;
    const auto dir = tmp.path() / "data";
    ASSERT_TRUE(create_dirs(dir).ok());
    auto reader = [&] {
        return make_auth_service(dir, std::string("http://127.0.0.1"), std::nullopt, default_client(),
                                 std::make_unique<NoSecretStore>());
    };
    // Round 0, written the way the writer writes it, so that every record exists before the first kill.
    {
        auto auth = reader();
        ASSERT_TRUE(write_private_file(dir / kAuthKeyFile, hex_encode(crash_test_key())).ok());
        ASSERT_TRUE(auth->persist_session(crash_test_session(0)).ok());
        ASSERT_TRUE(persist_selected_organization(*auth, crash_test_organization(0)).ok());
        ASSERT_TRUE(write_file_atomic(dir / kDeviceIdFile, crash_test_device_id(0)).ok());
    }

    constexpr int kKills = 300;
    constexpr unsigned long long kRoundsPerRun = 1'000'000;  // far more than a run reaches
    // How long one round of writes takes on this machine (a sanitizer build or a loaded machine
    // is many times slower): the kills fall anywhere within the first few rounds.
    constexpr unsigned long long kCalibrationRounds = 20;
    auto calibration_start = std::chrono::steady_clock::now();
    {
        pid_t pid = start_writer(dir, 1, kCalibrationRounds);
        ASSERT_GT(pid, 0) << "the writer did not start";
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
    }
    const auto round_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - calibration_start)
            .count() /
        static_cast<long long>(kCalibrationRounds);
    std::mt19937 random(20261216);
    std::uniform_int_distribution<long long> delay_us(0, std::max<long long>(1000, 3 * round_us));
    unsigned long long session_round = kCalibrationRounds, organization_round = kCalibrationRounds,
                       device_round = kCalibrationRounds;

    for (int kill = 1; kill <= kKills; ++kill) {
        const unsigned long long first = kill * kRoundsPerRun;
        pid_t pid = start_writer(dir, first);
        ASSERT_GT(pid, 0) << "the writer did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

        SCOPED_TRACE("kill " + std::to_string(kill));
        const unsigned long long last = first + kRoundsPerRun - 1;

        auto key_text = read_utf8_file(dir / kAuthKeyFile);
        ASSERT_TRUE(key_text) << "auth-key missing";
        auto key = parse_key_hex(*key_text);
        ASSERT_TRUE(key && *key == crash_test_key()) << "auth-key torn: " << *key_text;

        auto auth = reader();
        auto session = read_encrypted_record<StoredSession>(*auth, dir / kSessionFile, parse_stored_session);
        ASSERT_TRUE(session) << "auth-session missing or unreadable";
        EXPECT_TRUE(old_or_new(round_of(*session, session->access_token, "tok-", crash_test_session), session_round,
                               first, last, session->access_token));

        auto organization = load_selected_organization(*auth);
        ASSERT_TRUE(organization) << "selected-organization missing or unreadable";
        EXPECT_TRUE(old_or_new(round_of(*organization, organization->id, "org-", crash_test_organization),
                               organization_round, first, last, organization->id));

        std::string device = get_or_create_device_id(dir);
        EXPECT_TRUE(old_or_new(round_of(device, device, "00000000-0000-4000-8000-", crash_test_device_id), device_round,
                               first, last, device));

        for (const char* name : {kAuthKeyFile, kSessionFile, kSelectedOrganizationFile, kDeviceIdFile}) {
            ASSERT_TRUE(std::filesystem::exists(dir / name)) << name << " was deleted by its reader";
        }
    }
    // The kills landed inside the writing, not only before it.
    EXPECT_GT(session_round, kCalibrationRounds);
}

}  // namespace
}  // namespace tembra::testing
