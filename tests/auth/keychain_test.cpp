// The credential store for real: the SecretService suite runs against a private Secret Service
// (with_secret_service.sh), the NoSessionBus suite with no session bus at all
// (without_session_bus.sh).

#include <gtest/gtest.h>

#include "auth/auth_service.h"
#include "auth/secret_store.h"
#include "auth/storage.h"
#include "common/encoding.h"
#include "common/files.h"
#include "runtime/runtime.h"
#include "support/test_support.h"

namespace tembra {
namespace {

// A fresh entry per test, so that runs never see each other's secrets.
std::unique_ptr<SecretStore> fresh_store(std::string* service_out = nullptr) {
    const std::string service = "biz.marlowix.tembra.test-" + uuid_v4();
    if (service_out) *service_out = service;
    auto store = make_keychain_secret_store(service, "auth-key");
    EXPECT_TRUE(store.ok());
    return std::move(*store);
}

std::shared_ptr<AuthService> service_over(const std::filesystem::path& dir, std::unique_ptr<SecretStore> store) {
    return make_auth_service(dir, std::nullopt, std::nullopt, *build_account_client(), std::move(store));
}

TEST(SecretService, StoresReplacesAndReadsTheSecret) {
    std::string name;
    auto store = fresh_store(&name);
    auto absent = store->get();
    ASSERT_TRUE(absent.ok()) << absent.error();
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(store->set("first").ok());
    EXPECT_EQ(store->get().value(), std::optional<std::string>("first"));
    ASSERT_TRUE(store->set("second").ok());
    // Another store over the same entry sees it: the secret lives in the credential store.
    auto again = make_keychain_secret_store(name, "auth-key");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->get().value(), std::optional<std::string>("second"));
    // Another user name is another entry.
    auto other = make_keychain_secret_store(name, "other");
    EXPECT_FALSE((*other)->get().value().has_value());
}

TEST(SecretService, AnswersOnTheRuntimeThreadAndTheBlockingPool) {
    auto store = fresh_store();
    ASSERT_TRUE(store->set("from-test").ok());
    SecretStore* s = store.get();

    auto pooled = Runtime::instance().run_blocking([s] { return s->get(); });
    pooled.waitForFinished();
    EXPECT_EQ(pooled.result().value(), std::optional<std::string>("from-test"));

    std::atomic<bool> done = false;
    std::optional<std::string> seen;
    Runtime::instance().spawn([s, &done, &seen]() -> QCoro::Task<> {
        auto value = s->get();
        if (value.ok()) seen = *value;
        done = true;
        co_return;
    });
    ASSERT_TRUE(testing::spin_until([&] { return done.load(); }));
    EXPECT_EQ(seen, std::optional<std::string>("from-test"));
}

TEST(SecretService, NewKeyLivesInTheStoreAndNotOnDisk) {
    testing::TempDir tmp;
    std::string name;
    auto auth = service_over(tmp.path(), fresh_store(&name));
    auto key = get_storage_key(*auth);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "auth-key"));

    auto reader = make_keychain_secret_store(name, "auth-key");
    EXPECT_EQ((*reader)->get().value(), std::optional<std::string>(hex_encode(*key)));

    // The next run answers the same key; a key file left over is removed.
    ASSERT_TRUE(write_file_atomic(tmp.path() / "auth-key", hex_encode(StorageKey{})).ok());
    auto next_run = service_over(tmp.path(), std::move(*reader));
    EXPECT_EQ(get_storage_key(*next_run).value(), *key);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "auth-key"));
}

TEST(NoSessionBus, TheKeyFileCarriesTheProgram) {
    auto store = fresh_store();
    auto get = store->get();
    ASSERT_FALSE(get.ok());
    EXPECT_FALSE(get.error().empty());

    testing::TempDir tmp;
    const auto dir = tmp.path() / "data";
    auto auth = service_over(dir, std::move(store));
    auto key = get_storage_key(*auth);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(read_file(dir / "auth-key")->value(), hex_encode(*key));

    // A record written in this run reads back in the next one.
    auto value = encrypt_value(*key, "payload");
    auto next_run = service_over(dir, fresh_store());
    auto same = get_storage_key(*next_run);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, *key);
    EXPECT_EQ(decrypt_value(*same, *value).value(), "payload");
}

}  // namespace
}  // namespace tembra
