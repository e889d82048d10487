#pragma once
// The ids of the data messages that were acted on, remembered so that a message delivered
// again (a service that delivers at least once, or replays after a resume point that lies
// before what the client already took) is recognised and not acted on twice.
//
// A delivery first claims its id, and the id is kept only once the delivery was accepted: one
// turned away (by checks that another moment would pass) leaves the id free for the next
// delivery. While a claim is held, another delivery of the same id is turned away, so two that
// come together are never both acted on.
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
    SeenEventIds(const SeenEventIds&) = delete;
    SeenEventIds& operator=(const SeenEventIds&) = delete;

    // One delivery's hold on its id. Empty when the id was not free; dropped without `keep`, it
    // gives the id back. It must not outlive the ids it came from.
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        ~Claim() { release(); }

        // Whether the delivery holds its id (or has an empty id, which names no message).
        explicit operator bool() const { return held_; }
        // The delivery was accepted: the id is remembered from now on.
        void keep();

    private:
        friend class SeenEventIds;
        Claim(SeenEventIds* owner, std::string key) : owner_(owner), key_(std::move(key)), held_(true) {}
        void release();

        SeenEventIds* owner_ = nullptr;  // none for an empty id
        std::string key_;
        bool held_ = false;
    };

    // Claims the message `id` of `channel`: an empty claim when the id is remembered or claimed
    // by another delivery. An empty id names no message in particular: it is always free and
    // never remembered. Safe to call from any thread.
    Claim claim(std::string_view channel, std::string_view id);

    // Claims and keeps at once: true when the id was free (new, or forgotten since).
    bool first_time(std::string_view channel, std::string_view id);

    // How many ids are remembered (claims not yet kept are not counted).
    std::size_t size() const;

private:
    void keep(std::string key);
    void give_back(const std::string& key);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
    std::deque<std::string> order_;  // oldest first
    std::unordered_set<std::string> claimed_;
};

}  // namespace tembra
