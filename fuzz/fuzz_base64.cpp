// Strict Base64: a text that decodes is exactly the encoding of what it decodes to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = tembra::base64_decode(text);
    if (decoded && tembra::base64_encode(*decoded) != text) std::abort();
    auto round = tembra::base64_decode(tembra::base64_encode(text));
    if (!round || *round != text) std::abort();
    return 0;
}
