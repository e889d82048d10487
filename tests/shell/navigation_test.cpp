#include <gtest/gtest.h>

#include "shell/navigation.h"

namespace tembra {
namespace {

struct Case {
    const char* url;
    bool main_frame;
    bool user_link;
    NavigationAction action;
};

class Navigation : public ::testing::TestWithParam<Case> {};

TEST_P(Navigation, OnlyTheProgramsOwnPagesLoadAndFollowedWebLinksGoToTheBrowser) {
    const Case& c = GetParam();
    EXPECT_EQ(navigation_action(QUrl(c.url), c.main_frame, c.user_link), c.action)
        << c.url << (c.main_frame ? " main frame" : " sub frame") << (c.user_link ? " link" : "");
}

using enum NavigationAction;
INSTANTIATE_TEST_SUITE_P(
    Cases, Navigation,
    ::testing::Values(Case{"tembra://localhost/index.html", true, false, Allow},
                      Case{"tembra://localhost/index.html#x", true, true, Allow},
                      Case{"tembra://localhost/index.html", false, false, Allow},
                      // Another host or port of the scheme is not the program's origin.
                      Case{"tembra://evil/index.html", true, false, Refuse},
                      Case{"tembra://localhost:8080/index.html", true, false, Refuse},
                      Case{"tembra://user@localhost/index.html", true, false, Refuse},
                      Case{"https://example.com/help", true, true, OpenExternally},
                      Case{"HTTP://Example.com/", true, true, OpenExternally},
                      // Not followed by the user (a script, a redirect, a form): refused, nothing opens.
                      Case{"https://example.com/help", true, false, Refuse},
                      Case{"https://example.com/frame", false, true, Refuse},
                      // A dropped or typed file, and other schemes, never load.
                      Case{"file:///tmp/page.html", true, false, Refuse},
                      Case{"file:///tmp/page.html", true, true, Refuse},
                      Case{"data:text/html,<script>1</script>", true, true, Refuse},
                      Case{"data:text/html,<script>1</script>", false, false, Refuse},
                      Case{"javascript:alert(1)", true, true, Refuse},
                      Case{"mailto:someone@example.com", true, true, Refuse}, Case{"about:blank", false, false, Allow},
                      Case{"about:srcdoc", false, false, Allow}, Case{"about:blank", true, false, Refuse}));

}  // namespace
}  // namespace tembra
