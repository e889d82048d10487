#pragma once
// The pieces the account tests share: a credential store whose answers a test stages, a shell
// that records the events sent to the UI, and an account service over a temporary data folder
// and the fake service.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "auth/storage.h"
#include "common/shell.h"
#include "fake_service/fake_account.h"
#include "fake_service/fake_service.h"
#include "jobs/print_service.h"
#include "support/test_support.h"

namespace tembra::testing {

// What the staged credential store holds and how it answers; shared with the test.
struct StagedSecrets {
    std::mutex mutex;
    std::optional<std::string> secret;
    bool get_fails = false;
    bool set_fails = false;
    // While set, `get` does not answer (a store behind an unlock prompt); `asking` counts the
    // calls that wait.
    bool get_holds = false;
    int asking = 0;
    std::condition_variable changed;
    int gets = 0;
    int sets = 0;

    void hold_gets(bool hold) {
        {
            std::lock_guard lock(mutex);
            get_holds = hold;
        }
        changed.notify_all();
    }
};

class StagedSecretStore : public SecretStore {
public:
    explicit StagedSecretStore(std::shared_ptr<StagedSecrets> s) : s_(std::move(s)) {}
    Result<std::optional<std::string>> get() override {
        std::unique_lock lock(s_->mutex);
        ++s_->gets;
        ++s_->asking;
        s_->changed.wait(lock, [this] { return !s_->get_holds; });
        --s_->asking;
        if (s_->get_fails) return make_error("The name org.freedesktop.secrets was not provided by any .service files");
        return s_->secret;
    }
    Result<void> set(const std::string& secret) override {
        std::lock_guard lock(s_->mutex);
        ++s_->sets;
        if (s_->set_fails) return make_error("Access denied");
        s_->secret = secret;
        return success();
    }

private:
    std::shared_ptr<StagedSecrets> s_;
};

struct SentEvent {
    std::string name;
    std::string payload;  // compact JSON text
};

class RecordingShell : public Shell {
public:
    void emit_event(const std::string& event, const json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({event, to_text(payload)});
    }
    void show_main_window() override {}
    Result<void> open_url(const std::string&) override { return success(); }
    void exit(int) override {}
    std::vector<SentEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SentEvent> events_;
};

inline StorageKey key_of(unsigned char fill) {
    StorageKey k{};
    k.fill(fill);
    return k;
}

class AccountFixture : public ::testing::Test {
public:
    void SetUp() override { make_service(account.auth_url()); }

    // A new service over the same folder and credential store, as after a restart.
    void make_service(std::optional<std::string> auth_url) {
        auto client = build_account_client();
        ASSERT_TRUE(client.ok());
        auth = make_auth_service(dir(), std::string("http://127.0.0.1"), std::move(auth_url), *client,
                                 std::make_unique<StagedSecretStore>(secrets));
        restarts = std::make_shared<std::atomic<int>>(0);
        auto counter = restarts;
        auth->set_restart_listener([counter]() -> QCoro::Task<> {
            ++*counter;
            co_return;
        });
        state = std::make_unique<Services>();
        state->auth = auth;
        // The commands that restart the listener take the print service too; its own restart
        // hook is not connected here, so the counter above sees every restart.
        state->print = make_print_service(app(), auth);
    }

    std::filesystem::path dir() const { return tmp.path() / "data"; }
    std::filesystem::path file(const char* name) const { return dir() / name; }
    AppHandle app() { return AppHandle{&shell, state.get()}; }

    // Puts the key into the credential store and writes `plaintext` encrypted under it.
    void write_record(const char* name, const std::string& plaintext, StorageKey key = key_of(7)) {
        {
            std::lock_guard lock(secrets->mutex);
            secrets->secret = hex_encode(key_of(7));
        }
        std::filesystem::create_directories(dir());
        auto text = encrypt_value(key, plaintext);
        ASSERT_TRUE(text.ok());
        ASSERT_TRUE(write_private_file(file(name), *text).ok());
    }
    // The decrypted content of a record file under the staged key.
    std::optional<std::string> read_record(const char* name, StorageKey key = key_of(7)) const {
        auto text = read_utf8_file(file(name));
        if (!text) return std::nullopt;
        auto plain = decrypt_value(key, *text);
        if (!plain) return std::nullopt;
        return *plain;
    }
    bool exists(const char* name) const { return std::filesystem::exists(file(name)); }

    TempDir tmp;
    FakeTembraService service;
    FakeAccountApi account{service};
    std::shared_ptr<StagedSecrets> secrets = std::make_shared<StagedSecrets>();
    RecordingShell shell;
    std::shared_ptr<AuthService> auth;
    std::unique_ptr<Services> state;
    std::shared_ptr<std::atomic<int>> restarts;
};

inline const std::string kAda = user_json("u1", "Ada", "ada@example.test");
inline const std::string kSessionText = R"({"accessToken":"tok-ada","user":)" + kAda + "}";

}  // namespace tembra::testing
