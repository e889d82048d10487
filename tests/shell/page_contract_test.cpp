#include <gtest/gtest.h>

#include <QFile>

#include <algorithm>
#include <filesystem>

#include "commands/registry.h"
#include "common/files.h"
#include "common/json.h"
#include "shell/ipc_bridge.h"

namespace tembra {
namespace {

std::string read_whole(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    return bytes.ok() && bytes->has_value() ? **bytes : std::string();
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
