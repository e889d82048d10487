#pragma once
// The storage key, the encrypted value format, private record files and the device id.
//
// Record files are replaced whole (a temporary file in the same folder, then a rename), and
// files that hold secrets are created with mode 0600 from their first byte.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/text.h"

namespace tembra {

class AuthService;

using StorageKey = std::array<unsigned char, 32>;

inline constexpr const char* kAuthKeyFile = "auth-key";
inline constexpr const char* kSessionFile = "auth-session";
inline constexpr const char* kSelectedOrganizationFile = "selected-organization";
inline constexpr const char* kDeviceIdFile = "device-id";

// The keys of this run. New records are written under `key`. `retained` is a former key that
// a record may still be written under (a key file whose records could not all be rewritten
// under the credential store's key yet); readers try it after `key`. `complete` says that the
// credential store answered, so no key other than these can open a record.
struct StorageKeys {
    StorageKey key{};
    std::optional<StorageKey> retained;
    bool complete = false;
};

// What a storage key is wanted for. `Open`: reading and writing the records of this run; a
// store that says it holds no key while records exist makes no key then (a locked keyring
// whose unlock prompt was dismissed says exactly that). `Replace`: a sign-in the user started,
// whose new session replaces the records, so a new key may be made for it (a keyring that was
// truly reset would otherwise lock the shop out).
enum class KeyUse { Open, Replace };

// The first words of the error when the credential store did not answer and records exist that
// only its key may open: no key is made then, and nothing is deleted.
inline constexpr const char* kStoreNotAnswering = "The credential store did not answer";
// The first words of the error when the credential store answered that it has no such entry,
// while records exist and no key file holds a key: no key is made and nothing is deleted.
inline constexpr const char* kKeyringLocked = "The keyring is locked";
// The error of a caller that may not wait while the credential store is being asked.
inline constexpr const char* kKeyNotAvailableYet =
    "The storage key is not available yet: the credential store is being asked";

// The storage keys in force for this run, looked up once and then cached. This call blocks
// while the credential store is asked, one question at a time: it runs on the blocking pool
// (AuthService::storage_keys), never on the runtime's thread.
// - the credential store answers a key: it wins; records that only the key in "auth-key"
//   opens are rewritten under it, and only then is "auth-key" removed;
// - the credential store has no key: the key from "auth-key", or a new one, moves into it;
//   when it refuses the key, "auth-key" carries it. Without a key in "auth-key" while records
//   exist, a new key is made only for `KeyUse::Replace`; otherwise the error starts with
//   kKeyringLocked and the next call asks again;
// - the credential store does not answer: the key in "auth-key"; without one a new key is
//   written there only when no record exists yet, otherwise the error starts with
//   kStoreNotAnswering and the next call asks again.
// Other errors are the operating system's text of a failed folder creation or file write.
Result<StorageKeys> get_storage_keys(AuthService& auth, KeyUse use = KeyUse::Open);
// The key that new records are written under (`get_storage_keys(auth, use).key`).
Result<StorageKey> get_storage_key(AuthService& auth, KeyUse use = KeyUse::Open);

// The file fallback: answers the key now in force. `file_key` is the key read from `path`
// before; a key equal to it leaves the file as it is. Without a key a new one is made.
Result<StorageKey> store_key_file(AuthService& auth, const std::filesystem::path& path, std::optional<StorageKey> key,
                                  std::optional<StorageKey> file_key);

// The key held by a text: after trimming white space, exactly 64 ASCII hexadecimal digits.
std::optional<StorageKey> parse_key_hex(std::string_view text);
// Lower-case hexadecimal, high nibble first.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(const StorageKey& key);

// Base64 of nonce (12 bytes) ‖ AES-256-GCM ciphertext ‖ tag (16 bytes); "Encryption failed".
Result<std::string> encrypt_value(const StorageKey& key, std::string_view plaintext);
// The plaintext bytes; "Encrypted payload too short" under 13 decoded bytes, "Decryption
// failed" for a value that does not verify, or the Base64 decoder's description.
Result<std::string> decrypt_value(const StorageKey& key, std::string_view text);

// Replaces the file whole with the contents, owner-only (0600) from creation.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view contents);

// Remove the record files; every failure is ignored.
void delete_session_file(const std::filesystem::path& app_data_dir);
void delete_selected_organization(const std::filesystem::path& app_data_dir);

// The per-installation id: the text of "device-id" without its surrounding white space, used
// as it is; made (a UUID version 4) and written when the file is missing, blank or not UTF-8.
// An id that cannot be written is kept for the rest of the run (with an ERROR) and written at
// a later call that can, so the run has one id. Never fails.
std::string get_or_create_device_id(const std::filesystem::path& app_data_dir);

// Text helpers shared by the readers of the data directory.
// Reads a whole file as UTF-8 text; absent when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

void remove_file_ignoring_errors(const std::filesystem::path& path);

// What reading an encrypted record file found.
struct OpenedRecord {
    enum class State { Absent, Opened, KeyUnavailable } state = State::Absent;
    std::string plaintext;  // when Opened
    std::string error;      // when KeyUnavailable: why the storage key could not be had
};

// Whether a record file holds text (present, UTF-8 and not blank): only then is a key needed.
bool record_file_holds_text(const std::filesystem::path& file);

// Opens an encrypted record file of the data directory: absent when it is missing, unreadable,
// not UTF-8 or blank. Without a storage key the file is kept (KeyUnavailable). A file that no
// key of the run opens is deleted only when the credential store answered (the keys are
// complete); otherwise it is kept and reads as absent. `keys`, when given, is the answer of a
// lookup made before (off the calling thread); otherwise the keys are looked up here.
OpenedRecord open_encrypted_record(AuthService& auth, const std::filesystem::path& file,
                                   const Result<StorageKeys>* keys = nullptr);

// Reads an encrypted record (`open_encrypted_record`); a plaintext that does not read as the
// record (`parse`) deletes the file. `key_error`, when given, receives why the storage key could
// not be had, or nothing; `keys` as for `open_encrypted_record`.
template <class T, class Parse>
std::optional<T> read_encrypted_record(AuthService& auth, const std::filesystem::path& file, Parse parse,
                                       std::optional<std::string>* key_error = nullptr,
                                       const Result<StorageKeys>* keys = nullptr) {
    OpenedRecord opened = open_encrypted_record(auth, file, keys);
    if (key_error) {
        *key_error = opened.state == OpenedRecord::State::KeyUnavailable ? std::optional<std::string>(opened.error)
                                                                         : std::nullopt;
    }
    if (opened.state != OpenedRecord::State::Opened) return std::nullopt;
    Result<T> record = parse(opened.plaintext);
    if (!record) {
        remove_file_ignoring_errors(file);
        return std::nullopt;
    }
    return std::move(*record);
}

// Makes the data folder owner-only (0700; an existing folder is narrowed to it) and removes
// what an interrupted record write left in it. Run at start-up, before anything writes there.
// The error is the operating system's text.
Result<void> prepare_data_dir(const std::filesystem::path& app_data_dir);

}  // namespace tembra
