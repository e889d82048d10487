#pragma once
// The web UI's files, embedded in the program as Brotli-compressed entries. The table itself is
// generated at build time from the built UI (ui/ -> dist/).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tembra {

struct EmbeddedAsset {
    const char* path;                 // "/index.html", "/assets/..."
    const unsigned char* compressed;  // Brotli stream
    std::size_t compressed_size;
    std::size_t size;  // decoded size
};

// The generated table.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

}  // namespace tembra
