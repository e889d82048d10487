// The URL parser: whatever parses serializes to a URL that parses again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "common/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = tembra::parse_url(text);
    if (!url) return 0;
    const std::string href = url->serialize();
    auto again = tembra::parse_url(href);
    if (!again || again->serialize() != href) {
        std::fprintf(stderr, "serialization %s does not read back as itself\n", href.c_str());
        std::abort();
    }
    auto strict = tembra::parse_url(tembra::rfc3986_text(*url));
    if (!strict) {
        std::fprintf(stderr, "strict form of %s does not parse\n", href.c_str());
        std::abort();
    }
    return 0;
}
