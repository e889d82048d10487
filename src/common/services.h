#pragma once
// The program's shared services, one typed member each: a command, the tray or the updater that
// needs one names its member. Setup makes them once (on the main thread, before it starts the
// first task that can reach them from another thread) and nothing replaces them afterwards, so
// they are read without a lock; they live until the process ends.
//
// The types are only named here: this folder includes none of the folders that define them.

#include <memory>

namespace tembra {

class AuthService;
class PrintService;
struct AutoStartConfig;
struct UpdaterConfig;

struct Services {
    std::shared_ptr<AuthService> auth;
    std::shared_ptr<PrintService> print;
    // The launch-at-login configuration.
    std::shared_ptr<AutoStartConfig> auto_start;
    std::shared_ptr<UpdaterConfig> updater;
};

}  // namespace tembra
