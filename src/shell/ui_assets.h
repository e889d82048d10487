#pragma once
// The embedded UI files as the window's asset scheme serves them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tembra {

// Serves a UI path: the entry with exactly that path (an empty path standing for "index.html"),
// else the path followed by ".html", then by "/index.html", and last "index.html" itself.
// Decompressed on every request; nothing is cached.
struct ServedAsset {
    std::string path;  // the entry that answered
    std::string bytes;
};
std::optional<ServedAsset> serve_ui_path(std::string_view path);

// The entry with exactly that path, decompressed.
std::optional<std::string> load_embedded_asset(std::string_view path);

// Every embedded path.
std::vector<std::string> embedded_asset_paths();

// The MIME type for a served path, by its extension.
std::string mime_type_for(std::string_view path);

}  // namespace tembra
