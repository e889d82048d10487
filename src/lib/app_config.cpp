#include "lib/app_config.h"

#include <algorithm>
#include <cstring>

#ifndef TEMBRA_DEFAULT_API_URL
#define TEMBRA_DEFAULT_API_URL "https://api.tembra.example"
#endif
#ifndef TEMBRA_UPDATER_ENDPOINT
#define TEMBRA_UPDATER_ENDPOINT "https://releases.tembra.example/stable/latest/latest.json"
#endif
#ifndef TEMBRA_UPDATER_PUBKEY
#define TEMBRA_UPDATER_PUBKEY ""
#endif

namespace tembra {

std::optional<SemanticVersion> parse_semver(std::string_view text) {
    SemanticVersion v;
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (v.build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        std::string_view num = i < 2 ? text.substr(0, dot) : text;
        if (i < 2 && dot == std::string_view::npos) return std::nullopt;
        if (num.empty() || num.size() > 9 || (num.size() > 1 && num[0] == '0')) return std::nullopt;
        unsigned n = 0;
        for (char c : num) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        *parts[i] = n;
        if (i < 2) text = text.substr(dot + 1);
    }
    return v;
}

AppContext build_app_context() {
    AppContext ctx;
    ctx.title = kProductTitle;
    ctx.version = *parse_semver(kVersion);
    ctx.identifier = kIdentifier;
    ctx.package_name = kPackageName;
    ctx.window_label = kMainWindowLabel;
    ctx.window_width = kWindowWidth;
    ctx.window_height = kWindowHeight;
    ctx.window_content = "index.html";
    ctx.deep_link_schemes = {kDeepLinkScheme};
    ctx.updater.endpoints = {TEMBRA_UPDATER_ENDPOINT};
    ctx.updater.pubkey = TEMBRA_UPDATER_PUBKEY;
    return ctx;
}

const char* default_api_url() { return TEMBRA_DEFAULT_API_URL; }

}  // namespace tembra
