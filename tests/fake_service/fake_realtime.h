#pragma once
// Scripting helpers for the realtime stream of the fake Tembra service: the stream route with a
// queue of scripted heads for the next connections, the service's log of data messages that it
// sends again on resume, and the texts of stream events.

#include <chrono>
#include <cstddef>
#include <cstdint>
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

    // Publishes a data message as the service does: it joins the service's log and goes out at
    // once on every open connection that follows `channel`. Every accepted connection first gets
    // again each logged message of its channels after its resume value ("last_ack_" and the
    // channel): after the last message with that id when the value is an id in the log, else,
    // when it is a decimal number, each message published later than that time in milliseconds
    // since the epoch; nothing for any other value. Bytes a test sends itself are not logged.
    void publish(const std::string& id, const std::string& event, const std::string& channel,
                 const std::string& data_json = "null");
    // How many times a logged message that went out before was sent again by a replay.
    std::size_t resent() const;
    // The service's clock in milliseconds since the epoch, as the log's times and the resume
    // values read: this computer's clock moved by the offset.
    std::uint64_t now_millis() const;
    // Sets the service's clock `offset` ahead of this computer's (behind when negative).
    void set_clock_offset(std::chrono::milliseconds offset);

    // The next accepted connection.
    std::shared_ptr<FakeStream> next_connection(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every request that reached the endpoint, accepted or not.
    std::vector<FakeRequest> requests() const;
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Logged {
        std::string id;
        std::string channel;
        std::uint64_t time = 0;
        std::string text;  // the event as it goes out
        bool sent = false;
    };
    struct Open {
        std::weak_ptr<FakeStream> stream;
        std::vector<std::string> channels;
    };
    struct Script {
        mutable std::mutex mutex;
        std::deque<FakeReply> next;
        std::optional<FakeReply> always;
        std::optional<std::pair<std::size_t, FakeReply>> too_long;
        std::vector<Logged> log;
        std::vector<Open> open;
        std::size_t resent = 0;
        std::chrono::milliseconds clock_offset{0};

        // Sends the log's messages that follow the connection's resume values, and keeps it
        // for the messages published later.
        void replay(const std::shared_ptr<FakeStream>& stream);
        // `again`: a replay, which counts when the message went out before.
        void send(Logged& message, FakeStream& stream, bool again);
        // The service's clock (the mutex held).
        std::uint64_t now_millis() const;
    };

    FakeTembraService& service_;
    std::string path_;
    std::shared_ptr<Script> script_;
};

}  // namespace tembra::testing
