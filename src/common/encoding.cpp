#include "common/encoding.h"

#include <openssl/rand.h>

#include <array>

namespace tembra {
namespace {
const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int decode_char(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = b(i) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (decode_char(body[i]) < 0) {
            return make_error("Invalid symbol " + std::to_string(static_cast<unsigned char>(body[i])) + ", offset " +
                              std::to_string(i) + ".");
        }
    }
    std::size_t tail = body.size() % 4;
    if (tail == 1) return make_error("Invalid input length.");
    if ((tail == 0 && pad != 0) || (tail != 0 && tail + pad != 4)) return make_error("Invalid padding");
    std::size_t i = 0;
    for (; i + 4 <= body.size(); i += 4) {
        std::uint32_t n = (decode_char(body[i]) << 18) | (decode_char(body[i + 1]) << 12) |
                          (decode_char(body[i + 2]) << 6) | decode_char(body[i + 3]);
        out += static_cast<char>((n >> 16) & 255);
        out += static_cast<char>((n >> 8) & 255);
        out += static_cast<char>(n & 255);
    }
    if (tail == 2) {
        int c1 = decode_char(body[i + 1]);
        if (c1 & 15)
            return make_error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body[i + 1])) +
                              ", offset " + std::to_string(i + 1) + ".");
        std::uint32_t n = (decode_char(body[i]) << 18) | (c1 << 12);
        out += static_cast<char>((n >> 16) & 255);
    } else if (tail == 3) {
        int c2 = decode_char(body[i + 2]);
        if (c2 & 3)
            return make_error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body[i + 2])) +
                              ", offset " + std::to_string(i + 2) + ".");
        std::uint32_t n = (decode_char(body[i]) << 18) | (decode_char(body[i + 1]) << 12) | (c2 << 6);
        out += static_cast<char>((n >> 16) & 255);
        out += static_cast<char>((n >> 8) & 255);
    }
    return out;
}

bool secure_random(void* out, std::size_t size) {
    return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) == 1;
}

std::string hex_lower(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (!secure_random(b.data(), b.size())) std::abort();
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string h = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace tembra
