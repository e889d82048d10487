#pragma once
// UTF-8 text helpers.

#include <string>
#include <string_view>

namespace tembra {

// Decodes bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the bytes decoded like `utf8_lossy`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// How many bytes at the start are well-formed UTF-8 (all of them when the text is).
std::size_t utf8_valid_prefix(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes characters with the White_Space property from both ends (or the start). Any bytes are
// allowed: a byte that is not part of well-formed UTF-8 counts as a character that is not white
// space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);

}  // namespace tembra
