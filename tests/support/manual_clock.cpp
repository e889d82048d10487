/*
 * A test clock whose steady and wall times move only when the test advances them. `add_timeout`
 * files a timer that calls a race's trigger once its due time is reached. `advance` moves both
 * times and fires every timer that has come due, in order of due time. `sleep` records each pause
 * and, when pauses run ahead, advances the clock by that pause instead of waiting for real. One
 * mutex guards all state, and timers fire only after it is released, so triggers that call back
 * into the clock, such as `forget`, do not deadlock.
 */
#include "support/manual_clock.h"

#include <algorithm>

#include "runtime/runtime.h"
#include "support/test_support.h"

namespace tembra::testing {

std::chrono::steady_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

// A negative timeout is taken as zero, so the timer is due at once and fires within this call. A
// timer that is not fired at once registers `forget` on the race's end, so a race that ends first
// drops its pending timer.
void ManualClock::add_timeout(Race& race, std::chrono::milliseconds timeout, int index) {
    std::vector<Timer> due;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_++;
        timers_.push_back(Timer{id, now_ + std::max(timeout, std::chrono::milliseconds(0)), race.trigger(index)});
        due = take_due();
        if (due.empty()) race.on_end([this, id] { forget(id); });
    }
    for (auto& timer : due) timer.fire();
}

// Every pause is recorded. Running ahead advances the clock by the pause, clamped at zero, which
// may fire timers; otherwise the pause is slept for real.
QCoro::Task<> ManualClock::sleep(std::chrono::milliseconds pause) {
    bool ahead = false;
    {
        std::lock_guard lock(mutex_);
        pauses_.push_back(pause);
        ahead = pauses_run_ahead_;
    }
    if (ahead) {
        advance(std::max(pause, std::chrono::milliseconds(0)));
    } else {
        co_await Clock::sleep(pause);
    }
}

// Moves the wall time along with the steady time. `advance_wall` moves only the wall time and
// fires nothing.
void ManualClock::advance(std::chrono::milliseconds by) {
    std::vector<Timer> due;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        wall_ += by;
        due = take_due();
    }
    for (auto& timer : due) timer.fire();
}

void ManualClock::advance_wall(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
}

void ManualClock::set_pauses_run_ahead(bool on) {
    std::lock_guard lock(mutex_);
    pauses_run_ahead_ = on;
}

std::size_t ManualClock::waiting() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::size_t ManualClock::armed() const {
    std::lock_guard lock(mutex_);
    // Grows by one with every `add_timeout` and never falls, unlike `waiting`, which drops as
    // timers fire or are forgotten.
    return next_ - 1;
}

bool ManualClock::wait_for_armed(std::size_t count, std::chrono::milliseconds limit) const {
    // Waits for strictly more than `count`, that is, for a timer armed after the `count` already
    // seen; with 2 armed, `wait_for_armed(2)` waits for a third.
    return spin_until([&] { return armed() > count; }, limit);
}

bool ManualClock::wait_for_waiting(std::size_t count, std::chrono::milliseconds limit) const {
    return spin_until([&] { return waiting() >= count; }, limit);
}

bool ManualClock::advance_when_waiting(std::chrono::milliseconds by) {
    // Answers false without advancing when no timer is waiting within the limit.
    if (!wait_for_waiting()) return false;
    advance(by);
    return true;
}

std::vector<std::chrono::milliseconds> ManualClock::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

// `stable_partition` keeps timers with `at` > `now_` at the front, so a timer due exactly now
// fires. The due ones are moved out and sorted by due time, and ties keep the order they were
// added. For example, with `now_` at 10 and timers due at 12, 8 and 8, the one due at 12 stays and
// both 8s fire in the order they were added.
std::vector<ManualClock::Timer> ManualClock::take_due() {
    std::vector<Timer> due;
    auto late = std::stable_partition(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.at > now_; });
    due.assign(std::make_move_iterator(late), std::make_move_iterator(timers_.end()));
    timers_.erase(late, timers_.end());
    std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.at < b.at; });
    return due;
}

// Removes nothing when the timer has already fired.
void ManualClock::forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

}  // namespace tembra::testing
