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

// The storage key in force for this run, looked up once and then cached: the credential
// store's key wins; otherwise a key from "auth-key" or a new one moves into the credential
// store; when the credential store cannot be read or refuses the key, "auth-key" carries it.
// The error is the operating system's text of a failed folder creation or file write.
Result<StorageKey> get_storage_key(AuthService& auth);

// The file fallback: answers the key now in force. `file_key` is the key read from `path`
// before; a key equal to it leaves the file as it is. Without a key a new one is made.
Result<StorageKey> store_key_file(AuthService& auth, const std::filesystem::path& path,
                                  std::optional<StorageKey> key, std::optional<StorageKey> file_key);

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

// The per-installation id from "device-id", made and written on first use. Never fails.
std::string get_or_create_device_id(const std::filesystem::path& app_data_dir);

// Text helpers shared by the readers of the data directory.
// Reads a whole file as UTF-8 text; absent when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

void remove_file_ignoring_errors(const std::filesystem::path& path);

// Reads an encrypted record file of the data directory: absent when it is missing, unreadable,
// not UTF-8 or blank; when the storage key cannot be had, the text does not decrypt or the
// plaintext does not read as the record (`parse`), the file is deleted and the record is absent.
template <class T, class Parse>
std::optional<T> read_encrypted_record(AuthService& auth, const std::filesystem::path& file, Parse parse) {
    auto text = read_utf8_file(file);
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    auto key = get_storage_key(auth);
    auto plain = key ? decrypt_value(*key, trimmed) : Result<std::string>(make_error("no key"));
    Result<T> record = plain ? parse(*plain) : Result<T>(make_error("unreadable"));
    if (!record) {
        remove_file_ignoring_errors(file);
        return std::nullopt;
    }
    return std::move(*record);
}

}  // namespace tembra
