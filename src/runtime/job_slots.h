#pragma once

#include <QCoroTask>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/runtime.h"

namespace tembra {

// A bound on the tasks that run at once (the print jobs' turns). Turns are given in the order
// they were asked for; a waiting task holds nothing but its own frame.
class JobSlots {
public:
    explicit JobSlots(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

    // Resumes once the caller holds a slot.
    QCoro::Task<> acquire();
    // Gives a held slot back: to the longest waiting job, or free.
    void release();

    // Called when the last slot is given back after a task had to wait for one (a backlog
    // drained), on the releasing thread with no lock held. Set before the slots are used.
    void on_backlog_drained(std::function<void()> hook) { drained_ = std::move(hook); }

    // Gives its slot back when it goes.
    class Held {
    public:
        explicit Held(JobSlots& owner) : owner_(owner) {}
        ~Held() { owner_.release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        JobSlots& owner_;
    };

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::size_t used_ = 0;
    std::deque<std::shared_ptr<OneShot<int>>> waiting_;
    bool waited_ = false;  // a task waited since the slots were last all free
    std::function<void()> drained_;
};

}  // namespace tembra
