#pragma once
// The order in which print jobs hand their tickets to CUPS. Renders run side by side and finish
// in any order, but a printer must get its tickets in the order their events arrived. Each job
// takes a place when its event arrives; once it knows its printers it says which queues it will
// hand tickets to. A ticket whose raster is ready waits until no earlier job is still finding
// its printers or still has a ticket for the same queue to hand over, but never longer than a
// short limit: one slow render does not hold back the tickets behind it for long.

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace tembra {

// The longest a ready ticket waits for earlier ones that are still being drawn.
inline constexpr std::chrono::milliseconds kHandOverWait{2'000};

class HandOverOrder {
public:
    // A new place behind every earlier one.
    std::uint64_t arrive();
    // The job will hand one ticket to each of `queues` (repeats count), one after another.
    void resolved(std::uint64_t place, const std::vector<std::string>& queues);
    // Resumes once no earlier place is still finding its printers or holds a ticket for `queue`,
    // or after `limit` on `clock`.
    QCoro::Task<> wait_turn(std::uint64_t place, std::string queue, std::chrono::milliseconds limit,
                            std::shared_ptr<Clock> clock = real_clock());
    // One ticket of the place for `queue` was handed over, or never will be.
    void handed(std::uint64_t place, const std::string& queue);
    // The place is given up with whatever it still held.
    void leave(std::uint64_t place);

    // Holds a place from the event's arrival to the end of the job.
    class Place {
    public:
        explicit Place(HandOverOrder& order) : order_(order), place_(order.arrive()) {}
        ~Place() { order_.leave(place_); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        std::uint64_t id() const { return place_; }
        HandOverOrder& order() const { return order_; }

    private:
        HandOverOrder& order_;
        const std::uint64_t place_;
    };

private:
    struct Job {
        bool resolved = false;
        std::map<std::string, int> pending;  // tickets per queue not yet handed over
    };
    bool blocked(std::uint64_t place, const std::string& queue) const;
    void changed(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Job> jobs_;
    std::vector<std::shared_ptr<OneShot<int>>> waiters_;
};

}  // namespace tembra
