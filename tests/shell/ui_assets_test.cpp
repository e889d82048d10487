#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "shell/ui_assets.h"
#include "support/row_name.h"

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

struct UnknownPathRow {
    const char* name;
    const char* path;
};

class UnknownUiPath : public ::testing::TestWithParam<UnknownPathRow> {};

TEST_P(UnknownUiPath, IsAnsweredWithThePage) {
    const char* path = GetParam().path;
    auto page = load_embedded_asset("/index.html");
    ASSERT_TRUE(page);
    auto served = serve_ui_path(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->path, "/index.html") << path;
    EXPECT_EQ(served->bytes, *page);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnknownUiPath,
                         ::testing::Values(UnknownPathRow{"Empty", ""}, UnknownPathRow{"TheRoot", "/"},
                                           UnknownPathRow{"WithoutASlash", "index"},
                                           UnknownPathRow{"APageRoute", "/settings/printers"},
                                           UnknownPathRow{"AMissingAsset", "/assets/missing.js"},
                                           UnknownPathRow{"ThePageItself", "/index.html"}),
                         testing::RowName{});

TEST(UiAssets, AMissingAssetIsNotLoadedAndScriptsHaveTheirType) {
    EXPECT_FALSE(load_embedded_asset("/nothing"));
    EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
}

}  // namespace
}  // namespace tembra
