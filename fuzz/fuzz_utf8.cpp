// The UTF-8 helpers on any bytes: the lossy decoding is valid UTF-8 and leaves valid text as it
// is; trimming yields a part of its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string lossy = tembra::utf8_lossy(bytes);
    if (!tembra::is_valid_utf8(lossy)) std::abort();
    if (tembra::is_valid_utf8(bytes) && lossy != bytes) std::abort();
    for (std::string_view text : {bytes, std::string_view(lossy)}) {
        auto trimmed = tembra::trim_white_space(text);
        auto start = tembra::trim_start_white_space(text);
        if (!trimmed.empty() &&
            (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()))
            std::abort();
        if (start.size() > text.size() || (!start.empty() && start.data() + start.size() != text.data() + text.size()))
            std::abort();
    }
    return 0;
}
