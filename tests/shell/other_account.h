#pragma once
// Processes of another account for the single-instance tests: the tests run as root here, so a
// forked child can take the uid of "nobody".

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tembra::testing {

inline constexpr uid_t kOtherUid = 65534;

// True when this process may take another uid (it runs as root).
bool can_be_another_account();

// A process of uid `kOtherUid` listening on a local socket at `path` (bound before it took the
// uid, so the folder need not be open to it). Everything any client sends it is kept.
class OtherAccountListener {
public:
    explicit OtherAccountListener(const std::filesystem::path& path);
    ~OtherAccountListener();
    bool listening() const { return listening_; }
    // What clients sent, after waiting `settle` for anything still under way.
    std::string received(std::chrono::milliseconds settle = std::chrono::milliseconds(500));

private:
    pid_t pid_ = -1;
    int data_ = -1;
    bool listening_ = false;
    std::string received_;
};

// Connects to `path` as uid `kOtherUid`, sends `line` and waits for the other end to close,
// spinning the Qt event loop meanwhile. Answers the child's exit status: 0 when it connected
// and sent, 2 when it could not connect, -1 when it did not end within `timeout`.
int send_as_other_account(const std::filesystem::path& path, const std::string& line,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tembra::testing
