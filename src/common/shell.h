#pragma once
// The one narrow interface through which the program reaches the desktop. The Qt
// implementation lives in src/shell/; tests give their own.

#include <string>

#include "common/json.h"
#include "common/result.h"

namespace tembra {

class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to the web UI; callable from any thread.
    virtual void emit_event(const std::string& event, const json& payload) = 0;

    // Shows, unminimizes and focuses the window "main"; callable from any thread.
    virtual void show_main_window() = 0;

    // Opens a URL in the user's default browser; the error is the opener's text.
    virtual Result<void> open_url(const std::string& url) = 0;

    // Ends the program from inside its event loop.
    virtual void exit(int code) = 0;
};

}  // namespace tembra
