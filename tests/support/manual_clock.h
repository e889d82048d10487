#pragma once
// A clock for tests: its time moves only when the test moves it. Moving it wakes every timeout
// whose deadline it passed, each on the thread its race waits on; a limit of hours passes in a
// moment and no test sleeps through one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace tembra::testing {

class ManualClock : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    std::chrono::system_clock::time_point wall_now() const override;
    void add_timeout(Race& race, std::chrono::milliseconds timeout, int index) override;
    // A pause: as any timeout, or, while pauses run ahead, at once.
    QCoro::Task<> sleep(std::chrono::milliseconds pause) override;

    // Moves both times on by `by` and wakes the timeouts that ran out, earliest first.
    void advance(std::chrono::milliseconds by);
    // Moves the wall time alone (a computer whose clock is set while the program runs).
    void advance_wall(std::chrono::milliseconds by);
    // With `on`, every pause (`sleep`) moves the time on by its length and ends at once: a part
    // that only pauses runs through its pauses without the test stepping it. Timeouts raced with
    // other sources still wait for the time to be moved.
    void set_pauses_run_ahead(bool on);

    // How many timeouts are waiting now, and how many were set so far.
    std::size_t waiting() const;
    std::size_t armed() const;
    // Spins the calling thread's event loop until more than `count` timeouts were set (the part
    // began a new wait); false when that did not happen within `limit` of real time.
    bool wait_for_armed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Spins the calling thread's event loop until `count` timeouts are waiting (the part reached
    // its wait); false when that did not happen within `limit` of real time.
    bool wait_for_waiting(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Waits for one waiting timeout, then moves on by `by`.
    bool advance_when_waiting(std::chrono::milliseconds by);
    // Every pause asked for, in order.
    std::vector<std::chrono::milliseconds> pauses() const;

private:
    struct Timer {
        std::uint64_t id;
        std::chrono::steady_clock::time_point at;
        std::function<bool()> fire;
    };
    // Takes the timers that ran out by now, earliest first; called under the mutex.
    std::vector<Timer> take_due();
    void forget(std::uint64_t id);

    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
    std::vector<Timer> timers_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::uint64_t next_ = 1;
    bool pauses_run_ahead_ = false;
};

}  // namespace tembra::testing
