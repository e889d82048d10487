#pragma once
// The time that the timed parts of the program read and wait on. The program's clock is the
// system's monotonic clock with real timers (and the system's wall clock); a test hands in a
// clock of its own whose time moves only when the test moves it, so that a limit of minutes
// passes in a moment without changing what the part does.

#include <QCoroTask>

#include <chrono>
#include <memory>

namespace tembra {

class Race;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time: deadlines, limits, the age of a connection.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Wall time: what is told to a service that reads it by its own clock.
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    // Makes `index` win `race` once `timeout` has passed on this clock (at once when it is not
    // positive). The race resumes on the thread that created it, as with its other sources.
    virtual void add_timeout(Race& race, std::chrono::milliseconds timeout, int index) = 0;

    // Resumes once `pause` has passed on this clock, on the calling thread.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds pause);
};

// The program's clock: std::chrono::steady_clock, std::chrono::system_clock and Qt timers.
const std::shared_ptr<Clock>& real_clock();

}  // namespace tembra
