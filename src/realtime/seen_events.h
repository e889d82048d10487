#pragma once
// The ids of the data messages that were acted on, remembered so that a message delivered
// again (a service that delivers at least once, or replays after a resume point that lies
// before what the client already took) is recognised and not acted on twice.
//
// Memory is bounded: the last `capacity` ids are kept, each as a fixed-size digest of its
// channel and id (an id may be as long as an event), the oldest forgotten first.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tembra {

// How many message ids are remembered.
inline constexpr std::size_t kRememberedEventIds = 10'000;

class SeenEventIds {
public:
    explicit SeenEventIds(std::size_t capacity = kRememberedEventIds) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Records the message `id` of `channel`: true when it is new (or forgotten since), false
    // when it is among the remembered ones. An empty id names no message in particular: it is
    // never recorded and always new. Safe to call from any thread.
    bool first_time(std::string_view channel, std::string_view id);

    std::size_t size() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
    std::deque<std::string> order_;  // oldest first
};

}  // namespace tembra
