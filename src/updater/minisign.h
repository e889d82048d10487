#pragma once
// Verification of minisign signatures (Ed25519; the pre-hashed form signs the BLAKE2b-512 of
// the file) with libsodium.

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tembra {

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<unsigned char, 64> global_signature{};
};

// The key id as minisign prints it: upper-case hexadecimal, most significant byte first.
std::string key_id_text(const std::array<unsigned char, 8>& id);

// A public key from its two-line text form (the comment line is optional), or from the
// Base64 of that text as the configuration holds it.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignPublicKey> parse_configured_public_key(std::string_view base64_text);

// A signature from the text of a ".minisig" file.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the key id, the signature over `data` and the trusted comment's own signature.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);

}  // namespace tembra
