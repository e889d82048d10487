#include "fake_service/fake_realtime.h"

#include <sstream>

namespace tembra::testing {

std::string sse_event(const std::string& data) {
    std::string out;
    std::istringstream lines(data);
    std::string line;
    while (std::getline(lines, line)) out += "data: " + line + "\n";
    if (data.empty()) out += "data: \n";
    return out + "\n";
}

std::string user_event_json(const std::string& id, const std::string& event, const std::string& channel,
                            const std::string& data_json) {
    return R"({"id":")" + id + R"(","event":")" + event + R"(","channel":")" + channel + R"(","data":)" +
           data_json + "}";
}

bool wait_client_closed(FakeStream& stream, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!stream.client_gone()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        stream.send(": probe\n");
        stream.wait_client_gone(std::chrono::milliseconds(50));
    }
    return true;
}

FakeRealtime::FakeRealtime(FakeTembraService& service, std::string path)
    : service_(service), path_(std::move(path)), script_(std::make_shared<Script>()) {
    service_.on_stream(path_, [script = script_](const FakeRequest& request) -> std::optional<FakeReply> {
        std::lock_guard lock(script->mutex);
        if (script->too_long && request.target.size() > script->too_long->first) return script->too_long->second;
        if (!script->next.empty()) {
            FakeReply reply = std::move(script->next.front());
            script->next.pop_front();
            return reply;
        }
        return script->always;
    });
}

std::string FakeRealtime::url() const { return service_.base_url() + path_; }

void FakeRealtime::refuse_next(FakeReply reply) {
    std::lock_guard lock(script_->mutex);
    script_->next.push_back(std::move(reply));
}

void FakeRealtime::refuse_all(FakeReply reply) {
    std::lock_guard lock(script_->mutex);
    script_->always = std::move(reply);
}

void FakeRealtime::accept_all() {
    std::lock_guard lock(script_->mutex);
    script_->always.reset();
}

void FakeRealtime::delay_next(std::chrono::milliseconds delay) {
    // An accepted head with no body: the service waits, then serves the stream.
    FakeReply reply;
    reply.status = 200;
    reply.content_type = "text/event-stream";
    reply.delay = delay;
    refuse_next(std::move(reply));
}

void FakeRealtime::refuse_targets_longer_than(std::size_t length, FakeReply reply) {
    std::lock_guard lock(script_->mutex);
    script_->too_long = std::make_pair(length, std::move(reply));
}

std::shared_ptr<FakeStream> FakeRealtime::next_connection(std::chrono::milliseconds timeout) {
    return service_.next_stream(timeout);
}

std::vector<FakeRequest> FakeRealtime::requests() const { return service_.requests_to("GET", path_); }

bool FakeRealtime::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    return service_.wait_requests("GET", path_, count, timeout);
}

}  // namespace tembra::testing
