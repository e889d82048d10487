#pragma once
// Scripting helpers for the realtime stream of the fake Tembra service: the stream route with a
// queue of scripted heads for the next connections, and the texts of stream events.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_service/fake_service.h"

namespace tembra::testing {

inline constexpr const char* kRealtimePath = "/api/realtime";

// One event of the stream: every line of `data` as a "data: " line, then the empty line.
std::string sse_event(const std::string& data);

// The JSON text of a data message; `data_json` is inserted as it is.
std::string user_event_json(const std::string& id, const std::string& event, const std::string& channel,
                            const std::string& data_json = "null");

// Waits until the client has closed `stream`. A closed connection shows only when a write
// fails, so this writes comment lines (which a client ignores) until one does.
bool wait_client_closed(FakeStream& stream, std::chrono::milliseconds timeout = std::chrono::seconds(10));

class FakeRealtime {
public:
    explicit FakeRealtime(FakeTembraService& service, std::string path = kRealtimePath);

    // The endpoint URL, without a query.
    std::string url() const;

    // The next connection is answered with `reply` instead of the stream.
    void refuse_next(FakeReply reply);
    // Every later connection is answered with `reply`, until `accept_all`.
    void refuse_all(FakeReply reply);
    void accept_all();
    // The next connection gets its head (and then the stream) only after `delay`.
    void delay_next(std::chrono::milliseconds delay);
    // Every later connection whose request target (path and query) is longer than `length`
    // bytes is answered with `reply`, as a service refuses a request line it finds too long.
    void refuse_targets_longer_than(std::size_t length, FakeReply reply);

    // The next accepted connection.
    std::shared_ptr<FakeStream> next_connection(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every request that reached the endpoint, accepted or not.
    std::vector<FakeRequest> requests() const;
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Script {
        std::mutex mutex;
        std::deque<FakeReply> next;
        std::optional<FakeReply> always;
        std::optional<std::pair<std::size_t, FakeReply>> too_long;
    };

    FakeTembraService& service_;
    std::string path_;
    std::shared_ptr<Script> script_;
};

}  // namespace tembra::testing
