#include "auth/storage.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "auth/auth_service.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/log.h"
#include "common/text.h"

namespace tembra {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

StorageKey random_key() {
    StorageKey key{};
    if (!secure_random(key.data(), key.size())) std::abort();
    return key;
}

void remove_ignoring_errors(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    if (!content.ok() || !content->has_value()) return std::nullopt;
    const std::string& text = **content;
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<StorageKey> parse_key_hex(std::string_view text) {
    std::string_view t = trim_white_space(text);
    if (t.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    StorageKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        int hi = nibble(t[2 * i]);
        int lo = nibble(t[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    return key;
}

std::string hex_encode(std::string_view bytes) { return hex_lower(bytes); }

std::string hex_encode(const StorageKey& key) {
    return hex_lower(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<StorageKey> store_key_file(AuthService& auth, const std::filesystem::path& path, std::optional<StorageKey> key,
                                  std::optional<StorageKey> file_key) {
    if (key && file_key && *key == *file_key) return *key;
    StorageKey k = key ? *key : random_key();
    auto dirs = create_private_dir(auth.app_data_dir());
    if (!dirs) return std::move(dirs).take_error();
    auto written = write_private_file(path, hex_encode(k));
    if (!written) return std::move(written).take_error();
    return k;
}

namespace {

constexpr const char* kRecordFiles[] = {kSessionFile, kSelectedOrganizationFile};

// Whether a record file holds anything a key might open: present and not blank. A file that
// exists but cannot be read counts too.
bool record_present(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    auto content = read_file(path);
    if (!content.ok()) return true;
    if (!content->has_value()) return false;
    return !trim_white_space(**content).empty();
}

bool any_record_present(const std::filesystem::path& dir) {
    for (const char* name : kRecordFiles) {
        if (record_present(dir / name)) return true;
    }
    return false;
}

// Rewrites under `to` every record that `from` opens and `to` does not. Records that neither
// key opens are left for their readers. True when no record is left that only `from` opens.
bool rewrite_records(const std::filesystem::path& dir, const StorageKey& from, const StorageKey& to) {
    bool all_moved = true;
    for (const char* name : kRecordFiles) {
        const std::filesystem::path path = dir / name;
        auto text = read_utf8_file(path);
        if (!text) {
            // Unreadable now: it may still be under the old key.
            if (record_present(path)) all_moved = false;
            continue;
        }
        std::string_view trimmed = trim_white_space(*text);
        if (trimmed.empty() || decrypt_value(to, trimmed).ok()) continue;
        auto plain = decrypt_value(from, trimmed);
        if (!plain) continue;
        auto sealed = encrypt_value(to, *plain);
        if (!sealed || !write_private_file(path, *sealed)) all_moved = false;
    }
    return all_moved;
}

}  // namespace

Result<StorageKeys> get_storage_keys(AuthService& auth, KeyUse use) {
    // One question to the credential store at a time; a caller that waited for the one before
    // finds its answer in the cache.
    std::lock_guard question(auth.key_question_mutex_);
    if (auto cached = auth.cached_storage_keys()) return *cached;

    const std::filesystem::path dir = auth.app_data_dir();
    const std::filesystem::path path = dir / kAuthKeyFile;
    std::optional<StorageKey> file_key;
    if (auto text = read_utf8_file(path)) file_key = parse_key_hex(*text);

    auto stored = auth.secret_store().get();
    StorageKeys keys;
    if (!stored) {
        // The credential store did not answer. Its key may still exist, so a record that the
        // file key does not open is kept, and no key is made while records wait for it.
        if (!file_key && any_record_present(dir)) {
            return make_error(std::string(kStoreNotAnswering) + ": " + stored.error());
        }
        auto key = store_key_file(auth, path, file_key, file_key);
        if (!key) return std::move(key).take_error();
        keys.key = *key;
    } else if (auto store_key = stored->has_value() ? parse_key_hex(**stored) : std::nullopt) {
        keys.key = *store_key;
        keys.complete = true;
        // A record written under the file key moves under the credential store's key before
        // the file key goes; while one could not be moved, the file key stays.
        if (file_key && *file_key != *store_key && !rewrite_records(dir, *file_key, *store_key)) {
            keys.retained = file_key;
        } else {
            remove_ignoring_errors(path);
        }
    } else {
        // No entry, or one that holds no key. A locked keyring whose unlock prompt was dismissed
        // answers "no such entry" too: while records exist that no key file opens, its key may
        // well exist, so no key is made for them to be deleted under. A sign-in replaces them.
        if (!stored->has_value() && !file_key && use == KeyUse::Open && any_record_present(dir)) {
            return make_error(std::string(kKeyringLocked) +
                              " or holds no storage key: the credential store has no entry for it while records "
                              "encrypted under one exist");
        }
        keys.complete = true;
        StorageKey key = file_key ? *file_key : random_key();
        auto set = auth.secret_store().set(hex_encode(key));
        if (set) {
            remove_ignoring_errors(path);
            keys.key = key;
        } else {
            auto kept = store_key_file(auth, path, key, file_key);
            if (!kept) return std::move(kept).take_error();
            keys.key = *kept;
        }
    }
    auth.cache_storage_keys(keys);
    return keys;
}

Result<StorageKey> get_storage_key(AuthService& auth, KeyUse use) {
    auto keys = get_storage_keys(auth, use);
    if (!keys) return std::move(keys).take_error();
    return keys->key;
}

bool record_file_holds_text(const std::filesystem::path& file) {
    auto text = read_utf8_file(file);
    return text && !trim_white_space(*text).empty();
}

OpenedRecord open_encrypted_record(AuthService& auth, const std::filesystem::path& file,
                                   const Result<StorageKeys>* given) {
    OpenedRecord out;
    auto text = read_utf8_file(file);
    if (!text) return out;
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return out;
    Result<StorageKeys> keys = given ? *given : get_storage_keys(auth);
    if (!keys) {
        out.state = OpenedRecord::State::KeyUnavailable;
        out.error = keys.error();
        return out;
    }
    auto plain = decrypt_value(keys->key, trimmed);
    if (!plain && keys->retained) plain = decrypt_value(*keys->retained, trimmed);
    if (!plain) {
        if (keys->complete) remove_ignoring_errors(file);
        return out;
    }
    out.state = OpenedRecord::State::Opened;
    out.plaintext = std::move(*plain);
    return out;
}

Result<void> prepare_data_dir(const std::filesystem::path& app_data_dir) {
    auto made = create_private_dir(app_data_dir);
    if (!made) return made;
    // A folder made by an earlier version, or by another part of the program, was 0755.
    if (::chmod(app_data_dir.c_str(), 0700) != 0) return make_error(os_error_text(errno));
    (void)remove_interrupted_writes(app_data_dir);
    return success();
}

Result<std::string> encrypt_value(const StorageKey& key, std::string_view plaintext) {
    unsigned char nonce[kNonceSize];
    if (!secure_random(nonce, sizeof nonce)) std::abort();
    CipherContext c;
    if (!c.ctx) return make_error("Encryption failed");
    std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    std::copy(nonce, nonce + kNonceSize, dst);
    int len = 0;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) != 1) {
        return make_error("Encryption failed");
    }
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(c.ctx, dst + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
        return make_error("Encryption failed");
    }
    int final_len = 0;
    if (EVP_EncryptFinal_ex(c.ctx, dst + kNonceSize + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + kNonceSize + plaintext.size()) != 1) {
        return make_error("Encryption failed");
    }
    return base64_encode(out);
}

Result<std::string> decrypt_value(const StorageKey& key, std::string_view text) {
    auto decoded = base64_decode(text);
    if (!decoded) return std::move(decoded).take_error();
    const std::string& bytes = *decoded;
    if (bytes.size() < kNonceSize + 1) return make_error("Encrypted payload too short");
    if (bytes.size() < kNonceSize + kTagSize) return make_error("Decryption failed");
    const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t cipher_len = bytes.size() - kNonceSize - kTagSize;
    CipherContext c;
    if (!c.ctx) return make_error("Decryption failed");
    std::string plain(cipher_len, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(plain.data());
    unsigned char tag[kTagSize];
    std::copy(src + kNonceSize + cipher_len, src + bytes.size(), tag);
    int len = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), src) != 1) {
        return make_error("Decryption failed");
    }
    if (cipher_len > 0 && EVP_DecryptUpdate(c.ctx, dst, &len, src + kNonceSize, static_cast<int>(cipher_len)) != 1) {
        return make_error("Decryption failed");
    }
    int final_len = 0;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, dst + len, &final_len) != 1) {
        return make_error("Decryption failed");
    }
    return plain;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view contents) {
    return write_file_atomic(path, contents, FileMode::Private);
}

void remove_file_ignoring_errors(const std::filesystem::path& path) { remove_ignoring_errors(path); }

void delete_session_file(const std::filesystem::path& app_data_dir) {
    remove_ignoring_errors(app_data_dir / kSessionFile);
}

void delete_selected_organization(const std::filesystem::path& app_data_dir) {
    remove_ignoring_errors(app_data_dir / kSelectedOrganizationFile);
}

std::string get_or_create_device_id(const std::filesystem::path& app_data_dir) {
    const std::filesystem::path path = app_data_dir / kDeviceIdFile;
    // Ids made in this run that could not be saved, by data folder: the one id of the run.
    static std::mutex device_id_mutex;
    static std::map<std::filesystem::path, std::string> unsaved;
    // The id in the file: any text that is not blank, as it is. Sync has published it, and the
    // service's targets name it, so it is never replaced for its form.
    auto stored = [&]() -> std::optional<std::string> {
        auto text = read_utf8_file(path);
        if (!text) return std::nullopt;
        std::string_view trimmed = trim_white_space(*text);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    };
    auto save = [&](const std::string& id) -> Result<void> {
        if (auto made = create_private_dir(app_data_dir); !made) return made;
        return write_file_atomic(path, id, FileMode::Ordinary);
    };

    {
        std::lock_guard held(device_id_mutex);
        if (auto it = unsaved.find(app_data_dir); it != unsaved.end()) {
            // Saved as soon as the folder takes it; answered as it is meanwhile.
            if (save(it->second)) {
                log_info(lc_auth, "[auth] The device id of this run is saved now");
                std::string id = it->second;
                unsaved.erase(it);
                return id;
            }
            return it->second;
        }
    }
    if (auto id = stored()) return *id;

    std::lock_guard held(device_id_mutex);
    // Another caller may have made the id while this one waited.
    if (auto it = unsaved.find(app_data_dir); it != unsaved.end()) return it->second;
    if (auto id = stored()) return *id;
    std::string id = uuid_v4();
    if (auto saved = save(id); !saved) {
        // Another id at every call would make sync register one and every job name another, so
        // that no job matched this installation: the id made now stays for the whole run.
        log_error(lc_auth, "[auth] The device id could not be saved: " + saved.error() +
                               "; it is kept for this run and saved as soon as the data folder takes it");
        unsaved.emplace(app_data_dir, id);
    }
    return id;
}

}  // namespace tembra
