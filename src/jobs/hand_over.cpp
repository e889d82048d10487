/*
 * Keeps each job's place in a map ordered by arrival number, with whether its printers are known
 * and how many tickets it still owes each queue. resolved, handed and leave change that state
 * under the mutex and then wake every coroutine parked in wait_turn. Each woken waiter checks
 * blocked again and either goes on or parks once more, until the time limit runs out.
 */
#include "jobs/hand_over.h"

namespace tembra {

std::uint64_t HandOverOrder::arrive() {
    std::lock_guard lock(mutex_);
    const std::uint64_t place = next_++;
    jobs_.emplace(place, Job{});
    return place;
}

void HandOverOrder::resolved(std::uint64_t place, const std::vector<std::string>& queues) {
    std::unique_lock lock(mutex_);
    auto it = jobs_.find(place);
    // A place that already left is ignored, so a late call after leave changes nothing.
    if (it == jobs_.end()) return;
    it->second.resolved = true;
    for (const auto& queue : queues) ++it->second.pending[queue];
    changed(lock);
}

void HandOverOrder::handed(std::uint64_t place, const std::string& queue) {
    std::unique_lock lock(mutex_);
    auto it = jobs_.find(place);
    if (it == jobs_.end()) return;
    auto q = it->second.pending.find(queue);
    if (q == it->second.pending.end()) return;
    // The queue is erased when its count reaches zero, so blocked's count() stops seeing it; a
    // handed for a queue the place never named is ignored.
    if (--q->second <= 0) it->second.pending.erase(q);
    changed(lock);
}

void HandOverOrder::leave(std::uint64_t place) {
    std::unique_lock lock(mutex_);
    if (jobs_.erase(place) == 0) return;
    changed(lock);
}

bool HandOverOrder::blocked(std::uint64_t place, const std::string& queue) const {
    // The map is ordered by place, so the scan covers only earlier places; an earlier place not
    // yet resolved blocks every queue.
    for (auto it = jobs_.begin(); it != jobs_.end() && it->first < place; ++it) {
        if (!it->second.resolved || it->second.pending.count(queue)) return true;
    }
    return false;
}

void HandOverOrder::changed(std::unique_lock<std::mutex>& lock) {
    // The whole list is taken and the lock released before sending, so no waiter is woken while
    // the mutex is held; every woken waiter must register again.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    lock.unlock();
    for (auto& w : waiters) w->send(0);
}

QCoro::Task<> HandOverOrder::wait_turn(std::uint64_t place, std::string queue, std::chrono::milliseconds limit,
                                       std::shared_ptr<Clock> clock) {
    const auto deadline = clock->now() + limit;
    while (true) {
        auto wake = std::make_shared<OneShot<int>>();
        {
            std::lock_guard lock(mutex_);
            if (!blocked(place, queue)) co_return;
            // The waiter registers under the same lock as the check, so a change made just after
            // the check still finds it and wakes it.
            waiters_.push_back(wake);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now());
        // The deadline is fixed before the loop, so the whole wait is bounded by limit, not each
        // wake.
        if (left <= std::chrono::milliseconds(0)) co_return;
        enum { Changed, TimedOut };
        Race race;
        race.add(*wake, Changed);
        clock->add_timeout(race, left, TimedOut);
        if (co_await race.wait() == TimedOut) co_return;
    }
}

}  // namespace tembra
