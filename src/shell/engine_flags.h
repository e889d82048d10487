#pragma once
// The command-line flags the program's web engine starts with: those given in
// QTWEBENGINE_CHROMIUM_FLAGS (by the user or the start script), then the program's own settings.
//
// The program's own: V8 favours memory over speed (smaller young generation, earlier release of
// compiled code that no longer runs). The page sits idle nearly all the time and its busiest work,
// drawing a receipt, runs no slower for it; the page's process keeps about 1.3 MB less.

#include <string>
#include <string_view>

namespace tembra {

// `given` with the program's own flags after it; a flag that `given` sets already is kept as given
// (the engine would take the last of two).
std::string web_engine_flags(std::string_view given);

// Sets QTWEBENGINE_CHROMIUM_FLAGS to `web_engine_flags` of `given`, the variable's value read at
// start. Before the application object exists, while the program runs one thread.
void apply_web_engine_flags(std::string_view given);

}  // namespace tembra
