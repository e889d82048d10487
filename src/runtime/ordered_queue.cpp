#include "runtime/ordered_queue.h"

namespace tembra {

void OrderedQueue::post(Work work) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        start = !running_;
        running_ = true;
    }
    if (start) {
        auto self = shared_from_this();
        Runtime::instance().spawn([self]() { return self->run(); });
    }
}

bool OrderedQueue::busy() const {
    std::lock_guard lock(mutex_);
    return running_;
}

QCoro::Task<> OrderedQueue::drained() {
    while (busy()) {
        Race race;
        race.add(idle_, 0);
        co_await race.wait();
    }
}

QCoro::Task<> OrderedQueue::run() {
    while (true) {
        Work next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                running_ = false;
                break;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        co_await next();
    }
    idle_.notify_one();
}

}  // namespace tembra
