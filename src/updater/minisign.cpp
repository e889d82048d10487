/*
 * Parses minisign public keys and signatures from their text forms and checks a signature with
 * libsodium. Text is first split into lines; the key line, and the second and fourth lines of a
 * signature, are Base64 that decode to fixed-size records. The leading two bytes of a key or
 * signature record name the algorithm. verify_minisign first makes sure libsodium is initialised.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/encoding.h"

namespace tembra {
namespace {

// The static is set once, thread-safely, on the first call; sodium_init returns 0 or 1 on success
// and -1 on failure, so later calls reuse that outcome.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits on '\n' and drops one trailing '\r' per line, so CRLF text parses alike; a final newline
// adds no empty line: "a\r\nb\n" gives "a" and "b", while "a\n\nb" keeps the empty middle line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto at = text.find('\n');
        std::string_view line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos) break;
        text = text.substr(at + 1);
    }
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// Walks the bytes from index 7 down to 0, two hex digits each: bytes 01 02 ... 08 give
// "0807060504030201".
std::string key_id_text(const std::array<unsigned char, 8>& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 7; i >= 0; --i) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 0xF];
    }
    return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto lines = lines_of(text);
    std::size_t i = 0;
    if (i < lines.size() && lines[i].substr(0, kUntrusted.size()) == kUntrusted) ++i;
    if (i >= lines.size()) return make_error("The update public key is not a minisign public key");
    auto raw = base64_decode(lines[i]);
    // 42 bytes: the algorithm "Ed", the 8-byte key id at offset 2 and the 32-byte Ed25519 key at
    // offset 10.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
        return make_error("The update public key is not a minisign public key");
    }
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

// The configuration holds Base64 of the whole key text, so there are two decodings: this one
// yields the text, and the parser decodes its key line.
Result<MinisignPublicKey> parse_configured_public_key(std::string_view base64_text) {
    if (base64_text.empty()) return make_error("No update public key is configured");
    auto text = base64_decode(base64_text);
    if (!text) return make_error("The update public key is not a minisign public key");
    return parse_minisign_public_key(*text);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted) {
        return make_error("The package signature is not a minisign signature");
    }
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // The signature line decodes to 74 bytes (2 for the algorithm, 8 for the key id, 64 for the
    // signature); the fourth line is the bare 64-byte signature over the trusted comment.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) {
        return make_error("The package signature is not a minisign signature");
    }
    MinisignSignature out;
    if (sig->compare(0, 2, "ED") == 0) out.prehashed = true;
    else if (sig->compare(0, 2, "Ed") != 0) return make_error("The package signature uses an unknown algorithm");
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
    if (!sodium_ready()) return make_error("The signature library could not be initialised");
    // Compared before any cryptography so that a package signed by another key gets an error
    // naming both ids.
    if (sig.key_id != key.key_id) {
        return make_error("The package is signed with another key (key id " + key_id_text(sig.key_id) + ", expected " +
                          key_id_text(key.key_id) + ")");
    }
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
    unsigned long long message_size = data.size();
    // In the prehashed form the Ed25519 check runs over the 64-byte BLAKE2b digest instead of the
    // data itself.
    if (sig.prehashed) {
        crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
        message = digest.data();
        message_size = digest.size();
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message, message_size, key.key.data()) != 0) {
        return make_error("The package signature does not match the package");
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // a changed comment fails here even when the data matched.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0) {
        return make_error("The signature's trusted comment does not match its signature");
    }
    return success();
}

}  // namespace tembra
