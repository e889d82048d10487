#pragma once
// The program from its entry to the end of its event loop. `run` reads the settings, builds the
// application context and then the `Application`, whose members are built in the order they are
// declared and destroyed in reverse; `exec` takes the single-instance lock, opens the log, shows
// the window and runs the event loop, which calls setup once it has started.

#include <QApplication>

#include <functional>
#include <string>

#include "commands/registry.h"
#include "common/services.h"
#include "lib/app_config.h"
#include "lib/program_settings.h"

namespace tembra {

class QtShell;

// The exit statuses of a fatal stop.
inline constexpr int kFatalStatus = 1;        // setup failed, or the application could not run
inline constexpr int kNoContextStatus = 101;  // the application context could not be built
inline constexpr int kAbortStatus = 134;      // ends by SIGABRT (std::abort), as a shell reports it

// Ends the program at once: `text` goes to the log when it is open, and to standard error; the
// output is flushed and the process ends with `status` (kAbortStatus: by std::abort), running no
// destructor, as other threads may still use what they would destroy.
[[noreturn]] void fatal_stop(const std::string& text, int status);

class Application {
public:
    // The Qt application (its names from `context`), the commands and the shell over them.
    // `argc` must outlive the application, as QApplication requires.
    Application(int& argc, char** argv, ProgramSettings settings, AppContext context,
                const std::function<void(CommandRegistry&)>& register_commands);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The facilities in order, the window, and the event loop: the process's exit status. A start
    // handed over to a running instance answers 0 at once; a failure is a fatal stop.
    int exec();

private:
    // The setup hook, once, on the main thread, when the loop has started.
    void setup();

    ProgramSettings settings_;
    // The services and the commands are declared before the Qt application, so they outlive it:
    // what its end still delivers (the page's renderer going) may reach them. They go when `run`
    // returns, as the process ends.
    Services services_;
    CommandRegistry registry_;
    QApplication qt_;
    // Never deleted: the window, its page and the tray icons that the shell holds stay until the
    // process ends.
    QtShell* shell_ = nullptr;
};

// The program's entry: returns the process's exit status.
int run(int argc, char** argv, const std::function<void(CommandRegistry&)>& register_commands);

}  // namespace tembra
