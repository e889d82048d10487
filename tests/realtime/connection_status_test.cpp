// The connection status holder: a change reaches the observers in the order they were added and
// then the views, an unchanged status reaches nobody, views are refreshed on their own; and the
// stream's settings as the environment gives them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/connection_status.h"
#include "realtime/realtime_settings.h"
#include "support/test_support.h"

namespace tembra {
namespace {

TEST(ConnectionStatusHolder, ChangesReachTheObserversInOrderThenTheViews) {
    ConnectionStatusHolder holder;
    std::vector<std::string> told;
    holder.add_observer([&](ConnectionStatus s) { told.push_back(std::string("log ") + connection_status_text(s)); });
    holder.add_observer([&](ConnectionStatus s) { told.push_back(std::string("page ") + connection_status_text(s)); });
    // A view reads the status itself, which it can only do outside the holder's lock.
    holder.add_view([&] { told.push_back(std::string("tray ") + connection_status_text(holder.get())); });
    EXPECT_EQ(holder.get(), ConnectionStatus::Disconnected);

    holder.set(ConnectionStatus::Disconnected);
    EXPECT_TRUE(told.empty()) << "unchanged";
    holder.set(ConnectionStatus::Connecting);
    holder.set(ConnectionStatus::Connecting);
    holder.set(ConnectionStatus::Connected);
    EXPECT_EQ(told, (std::vector<std::string>{"log connecting", "page connecting", "tray connecting", "log connected",
                                              "page connected", "tray connected"}));

    // Something else a view shows changed: only the views hear of it.
    told.clear();
    holder.refresh_views();
    EXPECT_EQ(told, std::vector<std::string>{"tray connected"});
}

TEST(ConnectionStatusHolder, WithoutObserversOrViewsItOnlyStores) {
    ConnectionStatusHolder holder;
    holder.refresh_views();
    holder.set(ConnectionStatus::Error);
    EXPECT_EQ(holder.get(), ConnectionStatus::Error);
}

struct SettingsCase {
    const char* name;
    std::optional<std::string> url_variable;
    std::optional<std::string> channel_variable;
    std::optional<std::string> url;
    std::string channel;
};

class RealtimeSettingsFromEnvironment : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(RealtimeSettingsFromEnvironment, AreTakenWhenSetAndValidUtf8) {
    const SettingsCase& c = GetParam();
    const RealtimeSettings settings = read_realtime_settings([&c](const char* name) -> const char* {
        const auto& value = std::string_view(name) == "REALTIME_API_URL" ? c.url_variable : c.channel_variable;
        return value ? value->c_str() : nullptr;
    });
    EXPECT_EQ(settings.url, c.url);
    EXPECT_EQ(settings.channel, c.channel);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, RealtimeSettingsFromEnvironment,
    ::testing::Values(SettingsCase{"unset", std::nullopt, std::nullopt, std::nullopt, "print"},
                      SettingsCase{"empty", "", "", std::string(""), ""},
                      SettingsCase{"set", "http://127.0.0.1:9/stream", "lobby", "http://127.0.0.1:9/stream", "lobby"},
                      SettingsCase{"invalid_utf8", "http://h/\xff", "lob\xc3", std::nullopt, "print"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tembra
