#include "runtime/job_slots.h"

#include <utility>

namespace tembra {

QCoro::Task<> JobSlots::acquire() {
    std::shared_ptr<OneShot<int>> turn;
    {
        std::lock_guard lock(mutex_);
        if (used_ < limit_ && waiting_.empty()) {
            ++used_;
        } else {
            turn = std::make_shared<OneShot<int>>();
            waiting_.push_back(turn);
            waited_ = true;
        }
    }
    if (!turn) co_return;
    Race race;
    race.add(*turn, 0);
    co_await race.wait();
}

void JobSlots::release() {
    std::shared_ptr<OneShot<int>> next;
    {
        std::unique_lock lock(mutex_);
        if (waiting_.empty()) {
            const bool drained = --used_ == 0 && std::exchange(waited_, false);
            lock.unlock();
            if (drained && drained_) drained_();
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    // The slot passes on as it is: the count of slots in use stays.
    next->send(0);
}

}  // namespace tembra
