#include "auth/storage.h"

#include <openssl/evp.h>

#include <mutex>

#include "auth/auth_service.h"
#include "common/encoding.h"
#include "common/files.h"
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

Result<StorageKey> store_key_file(AuthService& auth, const std::filesystem::path& path,
                                  std::optional<StorageKey> key, std::optional<StorageKey> file_key) {
    if (key && file_key && *key == *file_key) return *key;
    StorageKey k = key ? *key : random_key();
    auto dirs = create_dirs(auth.app_data_dir());
    if (!dirs) return std::move(dirs).take_error();
    auto written = write_private_file(path, hex_encode(k));
    if (!written) return std::move(written).take_error();
    return k;
}

Result<StorageKey> get_storage_key(AuthService& auth) {
    std::lock_guard lock(auth.storage_key_mutex_);
    if (auth.storage_key_) return *auth.storage_key_;

    const std::filesystem::path path = auth.app_data_dir() / kAuthKeyFile;
    std::optional<StorageKey> file_key;
    if (auto text = read_utf8_file(path)) file_key = parse_key_hex(*text);

    auto stored = auth.secret_store().get();
    std::optional<StorageKey> in_force;
    if (!stored) {
        auto key = store_key_file(auth, path, file_key, file_key);
        if (!key) return key;
        in_force = *key;
    } else if (stored->has_value() && parse_key_hex(**stored)) {
        in_force = parse_key_hex(**stored);
        remove_ignoring_errors(path);
    } else {
        StorageKey key = file_key ? *file_key : random_key();
        auto set = auth.secret_store().set(hex_encode(key));
        if (set) {
            remove_ignoring_errors(path);
            in_force = key;
        } else {
            auto kept = store_key_file(auth, path, key, file_key);
            if (!kept) return kept;
            in_force = *kept;
        }
    }
    auth.storage_key_ = in_force;
    return *in_force;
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
    if (cipher_len > 0 &&
        EVP_DecryptUpdate(c.ctx, dst, &len, src + kNonceSize, static_cast<int>(cipher_len)) != 1) {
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
    auto existing = [&]() -> std::optional<std::string> {
        auto text = read_utf8_file(path);
        if (!text) return std::nullopt;
        std::string_view trimmed = trim_white_space(*text);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    };
    if (auto id = existing()) return *id;

    static std::mutex device_id_mutex;
    std::lock_guard lock(device_id_mutex);
    // Another caller may have made the id while this one waited.
    if (auto id = existing()) return *id;
    std::string id = uuid_v4();
    if (create_dirs(app_data_dir).ok()) {
        (void)write_file_atomic(path, id, FileMode::Ordinary);
    }
    return id;
}

}  // namespace tembra
