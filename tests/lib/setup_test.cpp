#include <gtest/gtest.h>

#include "lib/app_config.h"
#include "lib/setup.h"

namespace tembra {
namespace {

TEST(ServiceUrls, AccountApiBaseByTheFormOfApiUrl) {
    struct Case { std::string api_url; std::optional<std::string> auth_url; };
    const std::vector<Case> cases = {
        {"https://pos.example.com", "https://pos.example.com/api/auth"},
        {"https://pos.example.com/", "https://pos.example.com/api/auth"},
        {"https://pos.example.com/tenant/v1/", "https://pos.example.com/tenant/v1"},
        {"https://pos.example.com/tenant/v1///", "https://pos.example.com/tenant/v1"},
        {"https://pos.example.com/api/auth", "https://pos.example.com/api/auth"},
        {"https://pos.example.com?region=eu", "https://pos.example.com/?region=eu/api/auth"},
        {"HTTPS://POS.Example.COM:443/Tenant", "https://pos.example.com/Tenant"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/auth"},
    };
    for (const auto& c : cases) {
        auto urls = derive_service_urls(c.api_url);
        ASSERT_TRUE(urls.ok()) << c.api_url << ": " << urls.error();
        EXPECT_EQ(urls->auth_url, c.auth_url) << c.api_url;
        EXPECT_EQ(urls->api_url, std::optional<std::string>(c.api_url)) << "kept as given";
    }
}

TEST(ServiceUrls, EmptyMeansNoServiceAndNonUrlsFail) {
    auto empty = derive_service_urls("");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->api_url);
    EXPECT_FALSE(empty->auth_url);
    for (const char* bad : {"not a url", "   ", "https://"}) {
        auto urls = derive_service_urls(bad);
        ASSERT_FALSE(urls.ok()) << bad;
        EXPECT_EQ(urls.error().rfind("Invalid API_URL: ", 0), 0u) << urls.error();
    }
    EXPECT_EQ(derive_service_urls("not a url").error(), "Invalid API_URL: relative URL without a base");
    EXPECT_EQ(setup_failure_text("Invalid API_URL: x"),
              "Failed to setup app: error encountered during setup hook: Invalid API_URL: x");
}

TEST(ServiceUrls, UnsetOrNonUnicodeUsesTheDefault) {
    EXPECT_EQ(read_api_url_setting(nullptr, "https://d.example"), "https://d.example");
    EXPECT_EQ(read_api_url_setting("\xff\xfe", "https://d.example"), "https://d.example");
    EXPECT_EQ(read_api_url_setting("", "https://d.example"), "");
    EXPECT_EQ(read_api_url_setting("https://x.example/", "https://d.example"), "https://x.example/");
    auto def = derive_service_urls(default_api_url());
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(*def->auth_url, std::string(default_api_url()) + "/api/auth");
}

TEST(DeepLink, OnlyTheAuthHostOfTheProgramSchemeShowsTheWindow) {
    struct Case { const char* payload; bool shows; };
    for (const Case& c : {
             Case{R"(["tembraptc://auth/callback"])", true},
             Case{R"(["TEMBRAPTC://auth/callback"])", true},
             Case{R"(["tembraptc://Auth/callback"])", false},
             Case{R"(["tembraptc://other/callback"])", false},
             Case{R"(["https://auth/callback"])", false},
             Case{R"(["https://x.example", "tembraptc://auth?x=1#y"])", true},
             Case{R"(["tembraptc://auth/callback", "not a url"])", false},
             Case{R"(["tembraptc://auth/callback", 5])", false},
             Case{R"("tembraptc://auth/callback")", false},
             Case{R"(not json)", false},
             Case{R"([])", false},
         }) {
        EXPECT_EQ(deep_link_shows_window(c.payload), c.shows) << c.payload;
    }
}

TEST(AppContext, IdentityAndVersion) {
    AppContext ctx = build_app_context();
    EXPECT_EQ(ctx.title, "Tembra Printer Client");
    EXPECT_EQ(ctx.identifier, "biz.marlowix.tembra");
    EXPECT_EQ(ctx.version.major, 0u);
    EXPECT_EQ(ctx.version.minor, 2u);
    EXPECT_EQ(ctx.window_width, 800);
    EXPECT_EQ(ctx.window_height, 780);
    EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"tembraptc"});
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    const std::string& endpoint = ctx.updater.endpoints[0];
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_EQ(endpoint.substr(endpoint.size() - 26), "/stable/latest/latest.json");
}

}  // namespace
}  // namespace tembra
