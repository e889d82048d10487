#pragma once
// The fake Tembra service that every test talks to: a real HTTP server on 127.0.0.1 with a
// free port, scripted per test. Routes are matched by method and exact path; every request
// is recorded. Event-stream routes hand each accepted connection to the test as a FakeStream,
// into which the test writes bytes as the service would.
//
// The account API, the printer API and the realtime stream build their scripting helpers on
// this core in their own files.
//
// Like a real auth server it refuses any POST that carries a cookie but no Origin: 403
// {"message":"Missing or null Origin"}.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace tembra::testing {

struct FakeRequest {
    std::string method;
    std::string path;                                // without the query
    std::string target;                              // path with the raw query, as sent
    std::string query;                               // the raw query, without "?"
    std::multimap<std::string, std::string> params;  // decoded query parameters
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
    bool has_header(const std::string& name) const { return header(name).has_value(); }
};

// A gate that held answers wait behind until the test opens it (or the service stops).
class FakeGate {
public:
    void open();
    // Waits up to `timeout` for the gate to open; whether it is open.
    bool wait_open(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the answer's head is sent
    // When set, the head announces the whole body (Content-Length) but the connection is
    // dropped after this many bytes of it: a transfer cut off after the head.
    std::optional<std::size_t> cut_after;
    // When set, the answer (its head too) waits until this gate opens: a service that stalls.
    std::shared_ptr<FakeGate> hold;
    // When set, the head goes out at once and the body follows one byte at a time, each after
    // this pause (chunked, no length).
    std::optional<std::chrono::milliseconds> trickle;
    // When true, the body never ends: `body` (64 KiB of "x" when empty) is sent again and again,
    // as fast as the client reads, until the client goes away.
    bool endless = false;
    // When set, counts the body bytes that went out (of a trickled or endless body).
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_sent;
};

inline FakeReply json_reply(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// One accepted event-stream connection.
class FakeStream {
public:
    explicit FakeStream(FakeRequest request) : request_(std::move(request)) {}

    const FakeRequest& request() const { return request_; }
    // Queues bytes; each call goes out as its own piece (chunk).
    void send(std::string bytes);
    // Ends the body normally.
    void close();
    // Drops the connection without ending the body.
    void abort();
    // Whether the client has gone away (seen at the next write attempt).
    bool client_gone() const;
    // Whether bytes sent now can still reach the client: not closed, aborted or gone.
    bool writable() const;
    // Waits until the client has gone away or `timeout` passed.
    bool wait_client_gone(std::chrono::milliseconds timeout);

    // Used by the server.
    enum class Next { Data, End, Abort, Idle };
    Next next(std::string& out, std::chrono::milliseconds wait);
    void mark_gone();

private:
    FakeRequest request_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    bool aborted_ = false;
    bool gone_ = false;
};

class FakeTembraService {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;
    // Decides the head of an event-stream connection: nullopt accepts it (200,
    // text/event-stream); a reply refuses it with that reply.
    using StreamHead = std::function<std::optional<FakeReply>(const FakeRequest&)>;
    // Called with each accepted stream before anything else sees it: what it sends goes first.
    using StreamOpen = std::function<void(const std::shared_ptr<FakeStream>&)>;

    FakeTembraService();
    ~FakeTembraService();
    FakeTembraService(const FakeTembraService&) = delete;
    FakeTembraService& operator=(const FakeTembraService&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;

    // Answers METHOD PATH with the handler (replacing an earlier one); unscripted routes get 404.
    void on(const std::string& method, const std::string& path, Handler handler);
    void reply(const std::string& method, const std::string& path, FakeReply reply);

    // Serves GET PATH as an event stream.
    void on_stream(const std::string& path, StreamHead head = {}, StreamOpen open = {});
    // The next accepted stream connection not yet taken, waiting up to `timeout`.
    std::shared_ptr<FakeStream> next_stream(std::chrono::milliseconds timeout);
    // Every stream accepted so far.
    std::vector<std::shared_ptr<FakeStream>> streams() const;

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(const std::string& method, const std::string& path) const;
    // Waits until at least `count` requests reached METHOD PATH.
    bool wait_requests(const std::string& method, const std::string& path, std::size_t count,
                       std::chrono::milliseconds timeout) const;
    void clear_requests();

private:
    void serve_paced_body(httplib::Response& res, const FakeReply& reply);

    struct Route {
        Handler handler;
        bool stream = false;
        StreamHead head;
        StreamOpen open;
    };

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    std::vector<FakeRequest> requests_;
    std::vector<std::shared_ptr<FakeStream>> streams_;
    std::size_t streams_taken_ = 0;
    bool stopping_ = false;
};

}  // namespace tembra::testing
