#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <filesystem>

#include "commands/registry.h"
#include "common/files.h"
#include "common/json.h"
#include "shell/ipc_bridge.h"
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
        if (entry.is_regular_file())
            built.push_back("/" + std::filesystem::relative(entry.path(), dist).generic_string());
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

// The page's map of commands (ui/src/lib/commands.ts, whose names the UI build writes out) names
// exactly the commands of the registry: a command the page calls exists, and every command has
// its types on the page.
TEST(PageContract, ThePagesCommandsAreTheRegistrys) {
    CommandRegistry registry;
    register_all_commands(registry);
    auto parsed = parse_json_document(read_whole(TEMBRA_UI_COMMAND_NAMES));
    ASSERT_TRUE(parsed.ok()) << TEMBRA_UI_COMMAND_NAMES;
    ASSERT_TRUE(parsed->value.is_array());
    auto page = parsed->value.get<std::vector<std::string>>();
    std::sort(page.begin(), page.end());
    EXPECT_EQ(page, registry.names());
}

// The bridge script the program serves is Qt's channel script, then the page's built bridge as
// embedded, byte for byte.
TEST(PageContract, TheBridgeIsServedAfterTheChannelScript) {
    QFile channel(":/qtwebchannel/qwebchannel.js");
    ASSERT_TRUE(channel.open(QIODevice::ReadOnly));
    const std::string bridge = read_whole(std::filesystem::path(TEMBRA_UI_DIST) / "ipc-bridge.js");
    ASSERT_NE(bridge.find("__TEMBRA_IPC__"), std::string::npos);
    EXPECT_TRUE(IpcBridge::page_script() == channel.readAll() + "\n" + QByteArray::fromStdString(bridge));
}

}  // namespace
}  // namespace tembra
