#pragma once

#include <QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/runtime.h"

namespace tembra {

// Work that runs one item after another on the runtime thread: each item starts once every
// item posted before it has ended. Posting never waits, so an item that stalls holds back only
// the items behind it, never the poster.
class OrderedQueue : public std::enable_shared_from_this<OrderedQueue> {
public:
    using Work = std::function<QCoro::Task<>()>;

    // The queue is shared by the task that drains it.
    static std::shared_ptr<OrderedQueue> create() { return std::shared_ptr<OrderedQueue>(new OrderedQueue()); }

    // Queues the work behind the items posted before it.
    void post(Work work);
    // Resumes once every item posted so far has ended.
    QCoro::Task<> drained();

private:
    OrderedQueue() = default;
    bool busy() const;
    QCoro::Task<> run();

    mutable std::mutex mutex_;
    std::deque<Work> queue_;
    bool running_ = false;
    Notify idle_;
};

}  // namespace tembra
