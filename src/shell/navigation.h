#pragma once
// What the window's page may load. The page and its bridge belong to the program's own origin:
// a followed http(s) link opens in the user's browser instead, and everything else (other
// schemes, dropped files, scripts navigating away) is refused, so no foreign page ever runs
// with the bridge's commands.

#include <QUrl>

namespace tembra {

enum class NavigationAction { Allow, OpenExternally, Refuse };

// `user_link`: the user followed a link (clicked it, or asked for it in a new window).
NavigationAction navigation_action(const QUrl& url, bool main_frame, bool user_link);

// Whether `url` is a page of the program's own embedded files.
bool is_own_origin(const QUrl& url);

}  // namespace tembra
