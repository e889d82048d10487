/*
 * Checks how the auth service settles its storage key and what that does to the encrypted records
 * in its data folder. get_storage_key weighs the credential store against an "auth-key" file and
 * caches the answer for the run. The store is the fixture's StagedSecretStore, which counts gets
 * and sets and can be told to fail. open_encrypted_record then opens auth-session or
 * selected-organization under the settled key or the file key, moving, keeping or deleting the
 * record as needed. Lower-level tests cover key text parsing, the encrypted value format, private
 * file writes, record deletion, and the device-id file under concurrent first calls and folders
 * that refuse writes.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "auth_fixture.h"
#include "support/row_name.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/log.h"

namespace tembra {
namespace {

using testing::AccountFixture;
using testing::key_of;

// Store's start states: Valid holds the store key's hex plus a line end, Absent holds nothing,
// NoKey holds text that parses as no key, and Error makes every get fail.
enum class Store { Valid, Absent, NoKey, Error };
// KeyFile::NoKey writes 64 characters whose first two are not hex digits, so the file exists but
// holds no key.
enum class KeyFile { Valid, Missing, NoKey };
enum class Expect { StoreKey, FileKey, NewKey };
enum class StoreAfter { StoreKey, FileKey, NewKey, Unchanged };
enum class FileAfter { Removed, KeptFileKey, NewKeyWritten };

// One combination of start state (store, key file, whether set fails), the key the lookup should
// answer, and what the store and auth-key hold afterwards.
struct KeyRow {
    const char* name;
    Store store;
    KeyFile file;
    bool set_fails;
    Expect key;
    StoreAfter store_after;
    FileAfter file_after;
};

class StorageKeyRunTest : public AccountFixture {};

class StorageKeyTest : public AccountFixture, public ::testing::WithParamInterface<KeyRow> {};

TEST_P(StorageKeyTest, SettlesEveryCombination) {
    const KeyRow& row = GetParam();
    const StorageKey store_key = key_of(0x11);
    const StorageKey file_key = key_of(0x22);
    // A secret with a line end still holds a key.
    const std::string store_text = row.store == Store::Valid   ? hex_encode(store_key) + "\n"
                                   : row.store == Store::NoKey ? std::string(63, 'a')
                                                               : std::string();
    {
        // The store object is shared with the service, so its fields are changed under its own
        // mutex.
        std::lock_guard lock(secrets->mutex);
        if (row.store == Store::Valid || row.store == Store::NoKey) secrets->secret = store_text;
        secrets->get_fails = row.store == Store::Error;
        secrets->set_fails = row.set_fails;
    }
    std::filesystem::create_directories(dir());
    const std::string file_text =
        row.file == KeyFile::Valid ? "  " + hex_encode(file_key) + "\n" : std::string("zz") + std::string(62, '0');
    if (row.file != KeyFile::Missing) {
        ASSERT_TRUE(write_file_atomic(file("auth-key"), file_text).ok());
    }

    // Every row yields a key: when neither source holds one, a new key is made.
    auto key = get_storage_key(*auth);
    ASSERT_TRUE(key.ok()) << key.error();

    std::optional<StorageKey> new_key;
    switch (row.key) {
        case Expect::StoreKey: EXPECT_EQ(*key, store_key); break;
        case Expect::FileKey: EXPECT_EQ(*key, file_key); break;
        case Expect::NewKey:
            EXPECT_NE(*key, store_key);
            EXPECT_NE(*key, file_key);
            new_key = *key;
            break;
    }

    std::lock_guard lock(secrets->mutex);
    switch (row.store_after) {
        // Comparing against store_text, newline included, shows that a store key that already
        // parses is not rewritten. A key moved in from the file is stored as bare hex.
        case StoreAfter::StoreKey: EXPECT_EQ(secrets->secret, store_text); break;
        case StoreAfter::FileKey: EXPECT_EQ(secrets->secret, hex_encode(file_key)); break;
        case StoreAfter::NewKey: EXPECT_EQ(secrets->secret, hex_encode(*key)); break;
        // When the store errs, no set is attempted at all. When it refuses sets, it keeps what it
        // held at start.
        case StoreAfter::Unchanged:
            if (row.store == Store::Error) {
                EXPECT_EQ(secrets->sets, 0);
            }
            EXPECT_EQ(secrets->secret, row.store == Store::Absent || row.store == Store::Error
                                           ? std::nullopt
                                           : std::optional<std::string>(store_text));
            break;
    }
    // A missing file reads as ok with an empty optional, which is how Removed is checked.
    auto on_disk = read_file(file("auth-key"));
    ASSERT_TRUE(on_disk.ok());
    switch (row.file_after) {
        case FileAfter::Removed: EXPECT_FALSE(on_disk->has_value()); break;
        case FileAfter::KeptFileKey: EXPECT_EQ(*on_disk, std::optional<std::string>(file_text)); break;
        // A key that only the file can hold is written as bare hex with owner-only permissions.
        case FileAfter::NewKeyWritten: {
            EXPECT_EQ(*on_disk, std::optional<std::string>(hex_encode(*key)));
            struct stat st {};
            ASSERT_EQ(::stat(file("auth-key").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            break;
        }
    }
}

// Rule per row: a store key wins and the file goes. A file key moves into the store, and the file
// goes only once the store takes the key. A new key goes to the store, or to the file when the
// store refuses or errs. For example, FileKeyKeptWhenStoreRefuses answers the file key and leaves
// both sides as they were.
INSTANTIATE_TEST_SUITE_P(Rows, StorageKeyTest,
                         ::testing::Values(KeyRow{"StoreKeyWinsOverFileKey", Store::Valid, KeyFile::Valid, false,
                                                  Expect::StoreKey, StoreAfter::StoreKey, FileAfter::Removed},
                                           KeyRow{"StoreKeyRemovesFileWithoutKey", Store::Valid, KeyFile::NoKey, false,
                                                  Expect::StoreKey, StoreAfter::StoreKey, FileAfter::Removed},
                                           KeyRow{"FileKeyMovesIntoStore", Store::Absent, KeyFile::Valid, false,
                                                  Expect::FileKey, StoreAfter::FileKey, FileAfter::Removed},
                                           KeyRow{"FileKeyOverwritesStoreTextWithoutKey", Store::NoKey, KeyFile::Valid,
                                                  false, Expect::FileKey, StoreAfter::FileKey, FileAfter::Removed},
                                           KeyRow{"FileKeyKeptWhenStoreRefuses", Store::Absent, KeyFile::Valid, true,
                                                  Expect::FileKey, StoreAfter::Unchanged, FileAfter::KeptFileKey},
                                           KeyRow{"NewKeyGoesIntoStoreWithoutFile", Store::Absent, KeyFile::Missing,
                                                  false, Expect::NewKey, StoreAfter::NewKey, FileAfter::Removed},
                                           KeyRow{"NewKeyReplacesStoreTextWithoutKey", Store::NoKey, KeyFile::NoKey,
                                                  false, Expect::NewKey, StoreAfter::NewKey, FileAfter::Removed},
                                           KeyRow{"NewKeyWrittenWhenStoreRefuses", Store::Absent, KeyFile::NoKey, true,
                                                  Expect::NewKey, StoreAfter::Unchanged, FileAfter::NewKeyWritten},
                                           KeyRow{"StoreErrorKeepsFileKey", Store::Error, KeyFile::Valid, false,
                                                  Expect::FileKey, StoreAfter::Unchanged, FileAfter::KeptFileKey},
                                           KeyRow{"StoreErrorWritesNewKey", Store::Error, KeyFile::Missing, false,
                                                  Expect::NewKey, StoreAfter::Unchanged, FileAfter::NewKeyWritten}),
                         [](const ::testing::TestParamInfo<KeyRow>& info) { return std::string(info.param.name); });

// The first call makes a key, fails to store it (sets is 1) and writes auth-key. After that file
// is removed, the second call still answers the same key without asking the store or rewriting the
// file, so the key is held in memory.
TEST_F(StorageKeyRunTest, StorageKeyIsLookedUpOncePerRun) {
    secrets->set_fails = true;
    auto first = get_storage_key(*auth);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(secrets->gets, 1);
    std::filesystem::remove(file("auth-key"));
    auto second = get_storage_key(*auth);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(secrets->gets, 1);
    EXPECT_EQ(secrets->sets, 1);
    EXPECT_FALSE(exists("auth-key"));
}

// Eight threads ask at once, but the store is asked only once and the file holds the one key they
// all answer.
TEST_F(StorageKeyRunTest, ConcurrentFirstCallsAnswerOneKey) {
    // Every lookup that is not serialized would make and keep a new key of its own.
    secrets->set_fails = true;
    std::vector<std::optional<StorageKey>> keys(8);
    std::vector<std::thread> threads;
    for (auto& k : keys) {
        threads.emplace_back([&] {
            auto key = get_storage_key(*auth);
            if (key.ok()) k = *key;
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(keys[0].has_value());
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(secrets->gets, 1);
    EXPECT_EQ(read_file(file("auth-key"))->value(), hex_encode(*keys[0]));
}

// A rebuilt service has no cached key. Since the store still refuses, the same key is read back
// from auth-key.
TEST_F(StorageKeyRunTest, KeyInTheFileSurvivesARestartWhileTheStoreRefuses) {
    secrets->set_fails = true;
    auto first = get_storage_key(*auth);
    ASSERT_TRUE(first.ok());
    make_service(account.auth_url());
    auto again = get_storage_key(*auth);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
}

// The data folder's place is taken by a file and the store errs, so the lookup must make a key and
// has nowhere to write it.
TEST_F(StorageKeyRunTest, StorageKeyFailsWithTheOsTextWhenTheFolderCannotBeMade) {
    // The data folder's parent is a file: neither the folder nor "auth-key" can be made.
    std::filesystem::create_directories(tmp.path());
    ASSERT_TRUE(write_file_atomic(tmp.path() / "blocker", "x").ok());
    auto client = build_account_client();
    auto blocked = make_auth_service(tmp.path() / "blocker" / "data", std::nullopt, std::nullopt, *client,
                                     std::make_unique<testing::StagedSecretStore>(secrets));
    secrets->get_fails = true;
    auto key = get_storage_key(*blocked);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().find("os error"), std::string::npos) << key.error();
    // Nothing was cached: the next call asks again.
    (void)get_storage_key(*blocked);
    EXPECT_EQ(secrets->gets, 2);
}

// Which keys exist at start and what the records were written under, against what the run
// answers and leaves on disk: a record opens under either key, moves under the credential
// store's key before the key file goes, and is deleted only when no key that can exist opens it.
enum class Under { StoreKey, FileKey, OtherKey, Blank, NotUtf8, Missing };
// Deleted and Missing are checked the same way. Missing marks a record that was never written.
enum class RecordAfter { OpensUnderStoreKey, OpensUnderFileKey, Kept, Deleted, Missing };
enum class Opens { Yes, Absent, KeyUnavailable };

// One start state for the records test: which keys exist, what each record was written under, and
// what the lookup, the opened session and the files should be afterwards.
struct RecordRow {
    const char* name;
    bool store_answers;  // else the credential store errs
    bool key_file;       // "auth-key" holds the file key
    Under session;
    Under organization;
    bool key_found;  // else the lookup answers kStoreNotAnswering
    Opens session_opens;
    RecordAfter session_after;
    bool key_file_after;
};

// Answers a fixed marker instead of an error, so a failed comparison shows which key did not open
// the text.
std::string opened_under(const StorageKey& key, const std::string& text) {
    auto plain = decrypt_value(key, text);
    return plain.ok() ? *plain : std::string("(does not open)");
}

class RecordKeyTest : public AccountFixture, public ::testing::WithParamInterface<RecordRow> {};

TEST_P(RecordKeyTest, RecordsFollowTheKeys) {
    const RecordRow& row = GetParam();
    const StorageKey store_key = key_of(0x11);
    const StorageKey file_key = key_of(0x22);
    {
        // The store always holds store_key here; store_answers only decides whether its get fails.
        std::lock_guard lock(secrets->mutex);
        secrets->secret = hex_encode(store_key);
        secrets->get_fails = !row.store_answers;
    }
    std::filesystem::create_directories(dir());
    if (row.key_file) {
        ASSERT_TRUE(write_file_atomic(file("auth-key"), hex_encode(file_key)).ok());
    }
    std::map<std::string, std::string> written;
    // Each record's plaintext is its own file name, so an opened value shows which record it came
    // from. Blank and NotUtf8 write text that no key opens. Missing writes nothing.
    auto put = [&](const char* name, Under under) {
        std::string text;
        switch (under) {
            case Under::StoreKey: text = *encrypt_value(store_key, name); break;
            case Under::FileKey: text = *encrypt_value(file_key, name); break;
            case Under::OtherKey: text = *encrypt_value(key_of(0x33), name); break;
            case Under::Blank: text = " \n"; break;
            case Under::NotUtf8: text = "\xff\xfe"; break;
            case Under::Missing: return;
        }
        written[name] = text;
        ASSERT_TRUE(write_private_file(file(name), text).ok());
    };
    put("auth-session", row.session);
    put("selected-organization", row.organization);

    // The store key wins when the store answers. Otherwise the file key is used. Failing both, a
    // new key is made and written to auth-key, unless a record with content exists. In that case
    // the lookup fails with the kStoreNotAnswering prefix and nothing is stored.
    auto key = get_storage_key(*auth);
    ASSERT_EQ(key.ok(), row.key_found) << (key.ok() ? "a key" : key.error());
    if (key) {
        if (row.store_answers) {
            EXPECT_EQ(*key, store_key);
        } else if (row.key_file) {
            EXPECT_EQ(*key, file_key);
        } else {
            EXPECT_NE(*key, store_key);
            EXPECT_EQ(read_file(file("auth-key"))->value_or("?"), hex_encode(*key));
        }
    } else {
        EXPECT_EQ(key.error().rfind(std::string(kStoreNotAnswering) + ": ", 0), 0u) << key.error();
        EXPECT_EQ(secrets->sets, 0);
    }

    OpenedRecord opened = open_encrypted_record(*auth, file("auth-session"));
    switch (row.session_opens) {
        case Opens::Yes:
            EXPECT_EQ(opened.state, OpenedRecord::State::Opened);
            EXPECT_EQ(opened.plaintext, "auth-session");
            break;
        case Opens::Absent: EXPECT_EQ(opened.state, OpenedRecord::State::Absent); break;
        case Opens::KeyUnavailable:
            EXPECT_EQ(opened.state, OpenedRecord::State::KeyUnavailable);
            EXPECT_EQ(opened.error.rfind(kStoreNotAnswering, 0), 0u) << opened.error;
            break;
    }

    auto text = read_utf8_file(file("auth-session"));
    switch (row.session_after) {
        case RecordAfter::OpensUnderStoreKey:
            ASSERT_TRUE(text);
            EXPECT_EQ(opened_under(store_key, *text), "auth-session");
            break;
        case RecordAfter::OpensUnderFileKey:
            ASSERT_TRUE(text);
            EXPECT_EQ(opened_under(file_key, *text), "auth-session");
            break;
        case RecordAfter::Kept: EXPECT_EQ(text, std::optional<std::string>(written["auth-session"])); break;
        case RecordAfter::Deleted:
        case RecordAfter::Missing: EXPECT_FALSE(exists("auth-session")); break;
    }
    // A selected-organization that is not UTF-8 is left byte for byte.
    if (row.organization == Under::NotUtf8) {
        EXPECT_EQ(read_file(file("selected-organization"))->value_or("?"), written["selected-organization"]);
    }
    EXPECT_EQ(exists("auth-key"), row.key_file_after);
    // A key file that stays keeps the file key's text.
    if (row.key_file_after && row.key_file) {
        EXPECT_EQ(read_file(file("auth-key"))->value_or("?"), hex_encode(file_key));
    }
    // With the store answering, the file key never replaces the store's key.
    if (row.store_answers) {
        EXPECT_EQ(secrets->secret, std::optional<std::string>(hex_encode(store_key)));
    }
}

// Example: in BothKeysUnreadableRecordKeepsTheFileKey the session moves under the store key. The
// organization record cannot be read, so it cannot be moved, and auth-key stays.
// StoreErrsNothingStoredMakesTheKeyFile shows that a blank session does not block making a new
// key.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordKeyTest,
    ::testing::Values(RecordRow{"BothKeysRecordUnderFileKeyMoves", true, true, Under::FileKey, Under::FileKey, true,
                                Opens::Yes, RecordAfter::OpensUnderStoreKey, false},
                      RecordRow{"BothKeysRecordUnderStoreKeyStays", true, true, Under::StoreKey, Under::Missing, true,
                                Opens::Yes, RecordAfter::OpensUnderStoreKey, false},
                      RecordRow{"BothKeysRecordUnderNeitherIsDeleted", true, true, Under::OtherKey, Under::Missing,
                                true, Opens::Absent, RecordAfter::Deleted, false},
                      RecordRow{"BothKeysUnreadableRecordKeepsTheFileKey", true, true, Under::FileKey, Under::NotUtf8,
                                true, Opens::Yes, RecordAfter::OpensUnderStoreKey, true},
                      RecordRow{"StoreErrsFileKeyOpensItsRecord", false, true, Under::FileKey, Under::Missing, true,
                                Opens::Yes, RecordAfter::OpensUnderFileKey, true},
                      RecordRow{"StoreErrsRecordTheFileKeyCannotOpenIsKept", false, true, Under::StoreKey,
                                Under::Missing, true, Opens::Absent, RecordAfter::Kept, true},
                      RecordRow{"StoreErrsNoKeyFileSessionWaits", false, false, Under::StoreKey, Under::Missing, false,
                                Opens::KeyUnavailable, RecordAfter::Kept, false},
                      RecordRow{"StoreErrsNoKeyFileOrganizationWaits", false, false, Under::Missing, Under::StoreKey,
                                false, Opens::Absent, RecordAfter::Missing, false},
                      RecordRow{"StoreErrsNothingStoredMakesTheKeyFile", false, false, Under::Blank, Under::Missing,
                                true, Opens::Absent, RecordAfter::Kept, true}),
    [](const ::testing::TestParamInfo<RecordRow>& info) { return std::string(info.param.name); });

// `opens` is whether a record written under that key should still open, and so be kept.
struct KeptKeyFileRow {
    const char* name;
    unsigned char under;  // the fill of the key the record is written under
    bool opens;
};

class WhileTheKeyFileStays : public StorageKeyRunTest, public ::testing::WithParamInterface<KeptKeyFileRow> {};

// The lookup settles on the store key, but the unreadable organization keeps auth-key. A record
// written afterwards under either key opens, and one under neither key is deleted.
TEST_P(WhileTheKeyFileStays, ItsRecordsStillOpen) {
    const KeptKeyFileRow& c = GetParam();
    // A record that cannot be read during the lookup keeps the file key for the run.
    const StorageKey store_key = key_of(0x11);
    const StorageKey file_key = key_of(0x22);
    secrets->secret = hex_encode(store_key);
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(write_file_atomic(file("auth-key"), hex_encode(file_key)).ok());
    ASSERT_TRUE(write_private_file(file("selected-organization"), "\xff").ok());
    ASSERT_EQ(get_storage_key(*auth).value(), store_key);
    ASSERT_TRUE(exists("auth-key"));

    ASSERT_TRUE(write_private_file(file("selected-organization"), *encrypt_value(key_of(c.under), "org")).ok());
    OpenedRecord opened = open_encrypted_record(*auth, file("selected-organization"));
    EXPECT_EQ(opened.state == OpenedRecord::State::Opened, c.opens);
    EXPECT_EQ(exists("selected-organization"), c.opens) << "deleted only when no key opens it";
    if (c.opens) {
        EXPECT_EQ(opened.plaintext, "org");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WhileTheKeyFileStays,
                         ::testing::Values(KeptKeyFileRow{"UnderTheFileKey", 0x22, true},
                                           KeptKeyFileRow{"UnderTheStoreKey", 0x11, true},
                                           KeptKeyFileRow{"UnderNeitherKey", 0x33, false}),
                         testing::RowName{});

// A key is exactly 64 hex digits in either case, with surrounding whitespace trimmed. 63 or 65
// digits, a non-ASCII byte, a 'g' or empty text hold no key. hex_encode writes two lowercase
// digits per byte, so 3 bytes give "00abff" and a 32-byte key gives 64 digits.
TEST(StorageKeyText, ParsesOnlySixtyFourHexDigits) {
    const std::string lower = hex_encode(key_of(0xab));
    std::string upper = lower;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        bool holds_key;
    } cases[] = {
        {lower, true},
        {upper, true},
        {lower + "\n", true},
        {" \t" + lower + "\r\n", true},
        {lower.substr(1), false},
        {lower + "a", false},
        {lower.substr(2) + "\xc3\xa9", false},  // 64 bytes, one of them not ASCII
        {lower.substr(1) + "g", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto key = parse_key_hex(c.text);
        EXPECT_EQ(key.has_value(), c.holds_key) << c.text;
        if (key) {
            EXPECT_EQ(*key, key_of(0xab));
        }
    }
    EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(hex_encode(key_of(0x0f)).size(), 64u);
}

// An encrypted value is base64 text carrying 28 bytes beyond the plaintext. The empty plaintext
// makes 28 bytes, which encode as 40 characters, and a 10-byte JSON text makes 38. Encrypting the
// same text twice gives different output.
TEST(EncryptedValue, FormatAndFailures) {
    const StorageKey key = key_of(1);
    auto empty = encrypt_value(key, "");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 40u);
    auto back = decrypt_value(key, *empty);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, "");

    auto a = encrypt_value(key, "{\"id\":\"a\"}");
    auto b = encrypt_value(key, "{\"id\":\"a\"}");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(base64_decode(*a)->size(), 10u + 28u);
    EXPECT_EQ(decrypt_value(key, *a).value(), "{\"id\":\"a\"}");
    EXPECT_EQ(decrypt_value(key_of(2), *a).error(), "Decryption failed");

    // Payloads of 12 bytes or fewer are rejected as too short. From 13 bytes on, decryption is
    // attempted and fails.
    for (std::size_t n : {0u, 12u}) {
        EXPECT_EQ(decrypt_value(key, base64_encode(std::string(n, 'x'))).error(), "Encrypted payload too short") << n;
    }
    for (std::size_t n : {13u, 20u, 27u}) {
        EXPECT_EQ(decrypt_value(key, base64_encode(std::string(n, 'x'))).error(), "Decryption failed") << n;
    }

    // Every single flipped bit is caught by the tag.
    const std::string bytes = *base64_decode(*a);
    // The 38-byte payload gives 304 variants, each with one bit flipped.
    for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
        std::string altered = bytes;
        altered[i / 8] = static_cast<char>(altered[i / 8] ^ (1 << (i % 8)));
        EXPECT_EQ(decrypt_value(key, base64_encode(altered)).error(), "Decryption failed") << i;
    }

    // Without its padding the text fails in the decoder, not in the cipher.
    std::string unpadded = *empty;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_NE(unpadded, *empty);
    auto decoder = base64_decode(unpadded);
    ASSERT_FALSE(decoder.ok());
    // The decoder's own error text is passed through unchanged.
    EXPECT_EQ(decrypt_value(key, unpadded).error(), decoder.error());
}

TEST(PrivateFile, IsOwnerOnlyFromCreationAndReplacedWhole) {
    testing::TempDir tmp;
    const auto path = tmp.path() / "auth-session";
    // With the umask cleared, the 0600 result must come from the write itself rather than from the
    // process mask.
    mode_t old_mask = ::umask(0);
    auto written = write_private_file(path, "first, longer contents");
    ::umask(old_mask);
    ASSERT_TRUE(written.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The old file is never written in place: a second name for it keeps the old bytes, and the
    // new contents arrive whole under the name.
    std::filesystem::create_hard_link(path, tmp.path() / "old");
    ASSERT_TRUE(write_private_file(path, "second").ok());
    EXPECT_EQ(read_file(path)->value(), "second");
    EXPECT_EQ(read_file(tmp.path() / "old")->value(), "first, longer contents");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

// Deleting a missing file or a missing folder is not an error, and each delete removes only its
// own record.
TEST(RecordFiles, DeletingIgnoresMissingFiles) {
    testing::TempDir tmp;
    delete_session_file(tmp.path() / "nowhere");
    delete_selected_organization(tmp.path());
    ASSERT_TRUE(write_private_file(tmp.path() / "auth-session", "x").ok());
    ASSERT_TRUE(write_private_file(tmp.path() / "selected-organization", "x").ok());
    delete_session_file(tmp.path());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "auth-session"));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "selected-organization"));
    delete_selected_organization(tmp.path());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "selected-organization"));
}

const std::string kKeptDeviceId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct DeviceIdRow {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> expected;  // absent: a new id
};

class DeviceIdFile : public ::testing::TestWithParam<DeviceIdRow> {};

// Missing, empty, blank or non-UTF-8 content yields a new version-4 UUID, which is written to the
// file. Any other text is kept after trimming, even when it is not a UUID, and the file is left as
// it was. Neither path may log a warning or an error, and a second call answers the same id.
TEST_P(DeviceIdFile, MadeOnceAndKept) {
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const DeviceIdRow& c = GetParam();
    testing::TempDir tmp;
    // The nested path does not exist at start, so a new id has to create its parent folders.
    const auto dir = tmp.path() / "nested" / "data";
    if (c.content) {
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(write_file_atomic(dir / "device-id", *c.content).ok());
    }
    std::optional<testing::LogCapture> log;
    log.emplace();
    std::string id = get_or_create_device_id(dir);
    const std::vector<std::string> warnings = log->messages(LogLevel::Warn, "auth");
    const std::vector<std::string> errors = log->messages(LogLevel::Error, "auth");
    // The capture ends here, so the repeat call below is not part of the logs checked.
    log.reset();
    if (c.expected) {
        EXPECT_EQ(id, *c.expected) << c.name;
        EXPECT_EQ(read_file(dir / "device-id")->value(), *c.content) << c.name << ": the file is left as it is";
    } else {
        EXPECT_TRUE(std::regex_match(id, uuid)) << c.name << ": " << id;
        EXPECT_EQ(read_file(dir / "device-id")->value(), id) << c.name;
    }
    EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
    EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front();
    EXPECT_EQ(get_or_create_device_id(dir), id) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceIdFile,
    ::testing::Values(DeviceIdRow{"Missing", std::nullopt, std::nullopt},
                      DeviceIdRow{"Empty", std::string(), std::nullopt},
                      DeviceIdRow{"Blank", std::string(" \n\t "), std::nullopt},
                      DeviceIdRow{"NotUtf8", std::string("\xff\xfe"), std::nullopt},
                      DeviceIdRow{"AnId", kKeptDeviceId, kKeptDeviceId},
                      DeviceIdRow{"AnIdWithWhiteSpace", "  " + kKeptDeviceId + "\n", kKeptDeviceId},
                      // Sync has published whatever the file holds, and the service's targets name it.
                      DeviceIdRow{"UpperCase", std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                  std::string("0F8FAD5B-D9CB-469F-A165-70867728950E")},
                      DeviceIdRow{"NotAUuid", std::string(" till-7 \n"), std::string("till-7")},
                      DeviceIdRow{"Version1", std::string("0f8fad5b-d9cb-169f-a165-70867728950e"),
                                  std::string("0f8fad5b-d9cb-169f-a165-70867728950e")}),
    testing::RowName{});

// Eight concurrent first calls over an empty folder agree on one id, and that id is the one
// written.
TEST(DeviceId, ConcurrentFirstCallsAnswerOneId) {
    testing::TempDir tmp;
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids) threads.emplace_back([&] { id = get_or_create_device_id(tmp.path()); });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(read_file(tmp.path() / "device-id")->value(), ids[0]);
}

// An id that cannot be saved is still the run's one id: sync registers it and every job's
// targets are matched against it. The ERROR says so once; the id is saved once the folder takes it.
void expect_one_unsaved_id(const std::filesystem::path& dir, const std::function<void()>& make_room) {
    testing::LogCapture log;
    const std::string first = get_or_create_device_id(dir);
    const std::string second = get_or_create_device_id(dir);
    // 36 characters is the length of UUID text with hyphens.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(second, first) << "a new id at every call";
    const auto errors = log.messages(LogLevel::Error, "auth");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[auth] The device id could not be saved: ", 0), 0u) << errors[0];
    make_room();
    EXPECT_EQ(get_or_create_device_id(dir), first);
    EXPECT_EQ(read_file(dir / "device-id")->value_or(""), first) << "saved once the folder takes it";
    // The single error is not repeated when the id is finally saved.
    EXPECT_EQ(log.messages(LogLevel::Error, "auth").size(), 1u);
}

TEST(DeviceId, OneIdForTheRunWhenItCannotBeSaved) {
    testing::TempDir tmp;
    ASSERT_TRUE(write_file_atomic(tmp.path() / "file", "x").ok());
    // The data folder's place is taken by a file, until it is cleared.
    expect_one_unsaved_id(tmp.path() / "file" / "data", [&] { std::filesystem::remove(tmp.path() / "file"); });
}

TEST(DeviceId, OneIdForTheRunOnAFullFileSystem) {
    testing::TempDir tmp;
    const auto disk = tmp.path() / "disk";
    std::filesystem::create_directories(disk);
    // A 16 KiB tmpfs can be filled quickly, but mounting it needs root, so the test is skipped
    // otherwise.
    if (::mount("tembra-test", disk.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
        GTEST_SKIP() << "a small file system needs root to be mounted";
    }
    // Detaches the mount when the test ends, on every path after the mount succeeds.
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    const auto dir = disk / "data";
    std::filesystem::create_directories(dir);
    {
        // Fill the file system up.
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Up to 64 blocks of 4 KiB, more than the 16 KiB limit, and the loop stops once the stream
        // fails.
        for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Confirms that the file system is full before the id is tried.
    ASSERT_FALSE(write_file_atomic(dir / "probe", "0f8fad5b-d9cb-469f-a165-70867728950e").ok()) << "not full";
    expect_one_unsaved_id(dir, [&] { std::filesystem::remove(disk / "filler"); });
}

// The credential store answers "no such entry" while records exist and no key file holds a key
// (a locked keyring whose unlock prompt was dismissed answers exactly so). For the records of
// the run nothing is made or deleted and the next call asks again; a sign-in makes a new key.
struct NoEntryRow {
    // `use` is what the caller wants the keys for, and `key_made` is whether the lookup should
    // answer a key.
    const char* name;
    KeyUse use;
    bool set_fails;
    bool key_made;
};

class NoEntryWithRecordsTest : public AccountFixture, public ::testing::WithParamInterface<NoEntryRow> {};

// Both records are written and then the store's entry is cleared, leaving records that no
// available key opens.
TEST_P(NoEntryWithRecordsTest, AKeyIsMadeOnlyForASignIn) {
    const NoEntryRow& row = GetParam();
    write_record("auth-session", "session");
    write_record("selected-organization", "organization");
    const std::string session = read_file(file("auth-session"))->value_or("");
    const std::string organization = read_file(file("selected-organization"))->value_or("");
    {
        std::lock_guard lock(secrets->mutex);
        secrets->secret.reset();
        secrets->set_fails = row.set_fails;
    }

    auto keys = get_storage_keys(*auth, row.use);
    ASSERT_EQ(keys.ok(), row.key_made) << (keys.ok() ? "a key" : keys.error());
    // Reading fails with the kKeyringLocked prefix, stores nothing and writes no key file. Opening
    // a record afterwards asks the store again (2 gets) and reports KeyUnavailable, and both
    // records keep their bytes.
    if (!row.key_made) {
        EXPECT_EQ(keys.error().rfind(kKeyringLocked, 0), 0u) << keys.error();
        EXPECT_EQ(secrets->sets, 0);
        EXPECT_FALSE(exists("auth-key"));
        EXPECT_FALSE(auth->cached_storage_keys()) << "the next call asks again";
        EXPECT_EQ(open_encrypted_record(*auth, file("auth-session")).state, OpenedRecord::State::KeyUnavailable);
        EXPECT_EQ(secrets->gets, 2);
        EXPECT_EQ(read_file(file("auth-session"))->value_or(""), session);
        EXPECT_EQ(read_file(file("selected-organization"))->value_or(""), organization);
        return;
    }
    // A sign-in gets a complete new key set, tries to store it once and keeps it in auth-key only
    // when the store refuses.
    EXPECT_TRUE(keys->complete);
    EXPECT_NE(keys->key, key_of(7));
    EXPECT_EQ(secrets->sets, 1);
    EXPECT_EQ(exists("auth-key"), row.set_fails) << "a key the store refuses is kept in the file";
    // The records under the key that went missing are the sign-in's to replace.
    EXPECT_EQ(open_encrypted_record(*auth, file("selected-organization")).state, OpenedRecord::State::Absent);
}

INSTANTIATE_TEST_SUITE_P(Rows, NoEntryWithRecordsTest,
                         ::testing::Values(NoEntryRow{"ReadingKeepsEverything", KeyUse::Open, false, false},
                                           NoEntryRow{"ASignInMakesAKeyTheStoreTakes", KeyUse::Replace, false, true},
                                           NoEntryRow{"ASignInMakesAKeyTheStoreRefuses", KeyUse::Replace, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tembra
