#include "shell/navigation.h"

#include "shell/asset_scheme.h"

namespace tembra {

bool is_own_origin(const QUrl& url) {
    return url.scheme() == kAssetScheme && url.host() == "localhost" && url.port() == -1 && url.userInfo().isEmpty();
}

NavigationAction navigation_action(const QUrl& url, bool main_frame, bool user_link) {
    if (is_own_origin(url)) return NavigationAction::Allow;
    // Frames the page itself creates empty stay within its origin.
    if (!main_frame && (url == QUrl("about:blank") || url == QUrl("about:srcdoc"))) return NavigationAction::Allow;
    if (main_frame && user_link && (url.scheme() == "https" || url.scheme() == "http")) {
        return NavigationAction::OpenExternally;
    }
    return NavigationAction::Refuse;
}

}  // namespace tembra
