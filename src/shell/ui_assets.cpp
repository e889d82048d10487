/*
 * Looks up UI files in an embedded table sorted by path and Brotli-decompresses each one when it
 * is asked for. It also maps a request path to the entry that answers it, and picks a content type
 * from the path's suffix. find_asset does a binary search and load_embedded_asset joins it to
 * decompress. serve_ui_path tries several candidate paths in turn, and the last candidate is
 * always "/index.html".
 */
#include <brotli/decode.h>

#include <algorithm>

#include "shell/ui_assets.h"
#include "shell/embedded_assets.h"

namespace tembra {

namespace {

const EmbeddedAsset* find_asset(std::string_view path) {
    // The table is sorted by path.
    const EmbeddedAsset* begin = kEmbeddedAssets;
    const EmbeddedAsset* end = kEmbeddedAssets + kEmbeddedAssetCount;
    // lower_bound finds the first entry whose path is not less than `path`, so an unsorted table
    // would make lookups miss. The equality test below rejects the neighbour it lands on when no
    // entry matches exactly.
    auto it = std::lower_bound(begin, end, path,
                               [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
    if (it != end && std::string_view(it->path) == path) return it;
    return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    // The buffer is sized to the recorded uncompressed size. `decoded` goes in as that capacity
    // and comes back as the count of bytes written.
    std::string out(asset.size, '\0');
    size_t decoded = asset.size;
    auto rc = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &decoded,
                                      reinterpret_cast<uint8_t*>(out.data()));
    // Failing on a count different from asset.size also rejects a stream that decodes cleanly but
    // comes out shorter than recorded.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    return out;
}

std::string with_leading_slash(std::string_view path) {
    std::string p(path);
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
    return p;
}

}  // namespace

std::optional<std::string> load_embedded_asset(std::string_view path) {
    const EmbeddedAsset* asset = find_asset(path);
    if (!asset) return std::nullopt;
    return decompress(*asset);
}

std::optional<ServedAsset> serve_ui_path(std::string_view raw) {
    std::string path(raw);
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty()) path = "index.html";
    for (const std::string& candidate : {with_leading_slash(path), with_leading_slash(path + ".html"),
                                         with_leading_slash(path + "/index.html"), std::string("/index.html")}) {
        if (auto bytes = load_embedded_asset(candidate)) return ServedAsset{candidate, std::move(*bytes)};
    }
    return std::nullopt;
}

std::vector<std::string> embedded_asset_paths() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) out.emplace_back(kEmbeddedAssets[i].path);
    return out;
}

std::string mime_type_for(std::string_view path) {
    auto ends = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    // The suffix tests are case-sensitive, so "app.JS" falls through to application/octet-stream.
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".ttf")) return "font/ttf";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".json")) return "application/json";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

}  // namespace tembra
