#pragma once
// Base64 (standard alphabet, padded), UUID version 4 text, hexadecimal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tembra {

std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding present and canonical, unused bits zero.
Result<std::string> base64_decode(std::string_view text);

// A fresh random UUID version 4 in lower-case hyphenated text.
std::string uuid_v4();

// Fills `out` with cryptographically secure random bytes; false when the source failed.
bool secure_random(void* out, std::size_t size);

std::string hex_lower(std::string_view bytes);

}  // namespace tembra
