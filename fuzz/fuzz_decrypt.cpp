// Decrypting a stored value (Base64 of nonce, AES-256-GCM ciphertext and tag) with a fixed key;
// a value sealed with that key opens to its plaintext again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tembra::StorageKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tembra::decrypt_value(key, text);
    auto sealed = tembra::encrypt_value(key, text);
    if (!sealed) std::abort();
    auto opened = tembra::decrypt_value(key, *sealed);
    if (!opened || *opened != text) std::abort();
    return 0;
}
