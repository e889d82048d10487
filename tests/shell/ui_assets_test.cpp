#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "shell/ui_assets.h"

namespace tembra {
namespace {

std::string read_whole(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    return bytes.ok() && bytes->has_value() ? **bytes : std::string();
}

// Every built UI file is served decompressed, byte for byte, under its path.
TEST(UiAssets, EveryBuiltFileIsServedByteForByte) {
    const std::filesystem::path dist = TEMBRA_UI_DIST;
    std::vector<std::string> built;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file()) built.push_back("/" + std::filesystem::relative(entry.path(), dist).generic_string());
    }
    std::sort(built.begin(), built.end());
    EXPECT_EQ(embedded_asset_paths(), built);
    for (const auto& path : built) {
        auto served = serve_ui_path(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->path, path);
        EXPECT_TRUE(served->bytes == read_whole(dist / path.substr(1))) << path;
    }
}

TEST(UiAssets, UnknownPathsAreAnsweredWithThePage) {
    auto page = load_embedded_asset("/index.html");
    ASSERT_TRUE(page);
    for (const char* path : {"", "/", "index", "/settings/printers", "/assets/missing.js", "/index.html"}) {
        auto served = serve_ui_path(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->path, "/index.html") << path;
        EXPECT_EQ(served->bytes, *page);
    }
    EXPECT_FALSE(load_embedded_asset("/nothing"));
    EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
}

}  // namespace
}  // namespace tembra
