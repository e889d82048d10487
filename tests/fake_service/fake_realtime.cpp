#include "fake_service/fake_realtime.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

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
    return R"({"id":")" + id + R"(","event":")" + event + R"(","channel":")" + channel + R"(","data":)" + data_json +
           "}";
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
    : service_(service),
      path_(std::move(path)),
      script_(std::make_shared<Script>()) {
    service_.on_stream(
        path_,
        [script = script_](const FakeRequest& request) -> std::optional<FakeReply> {
            std::lock_guard lock(script->mutex);
            if (script->too_long && request.target.size() > script->too_long->first) return script->too_long->second;
            if (!script->next.empty()) {
                FakeReply reply = std::move(script->next.front());
                script->next.pop_front();
                return reply;
            }
            return script->always;
        },
        [script = script_](const std::shared_ptr<FakeStream>& stream) { script->replay(stream); });
}

std::uint64_t FakeRealtime::now_millis() const {
    std::lock_guard lock(script_->mutex);
    return script_->now_millis();
}

std::uint64_t FakeRealtime::Script::now_millis() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch() + clock_offset);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(since.count(), 0));
}

void FakeRealtime::set_clock_offset(std::chrono::milliseconds offset) {
    std::lock_guard lock(script_->mutex);
    script_->clock_offset = offset;
}

void FakeRealtime::Script::send(Logged& message, FakeStream& stream, bool again) {
    if (std::exchange(message.sent, true) && again) ++resent;
    stream.send(message.text);
}

void FakeRealtime::Script::replay(const std::shared_ptr<FakeStream>& stream) {
    const auto& params = stream->request().params;
    std::vector<std::string> channels;
    for (auto [it, end] = params.equal_range("channel"); it != end; ++it) channels.push_back(it->second);

    std::lock_guard lock(mutex);
    // Per channel: the message it resumes after, or the time it resumes from.
    struct Resume {
        std::optional<std::size_t> after;
        std::optional<std::uint64_t> since;
    };
    std::map<std::string, Resume> resumes;
    for (const auto& channel : channels) {
        auto value = params.find("last_ack_" + channel);
        if (value == params.end()) continue;
        Resume& resume = resumes[channel];
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].channel == channel && log[i].id == value->second) resume.after = i;
        }
        const std::string& text = value->second;
        if (!resume.after && !text.empty() && text.size() <= 19 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            resume.since = std::stoull(text);
        }
    }
    for (std::size_t i = 0; i < log.size(); ++i) {
        auto resume = resumes.find(log[i].channel);
        if (resume == resumes.end()) continue;
        const auto& [after, since] = resume->second;
        if ((after && i > *after) || (since && log[i].time > *since)) send(log[i], *stream, true);
    }
    open.push_back(Open{stream, std::move(channels)});
}

void FakeRealtime::publish(const std::string& id, const std::string& event, const std::string& channel,
                           const std::string& data_json) {
    std::lock_guard lock(script_->mutex);
    script_->log.push_back(
        Logged{id, channel, script_->now_millis(), sse_event(user_event_json(id, event, channel, data_json))});
    auto& message = script_->log.back();
    auto& open = script_->open;
    for (auto it = open.begin(); it != open.end();) {
        auto stream = it->stream.lock();
        if (!stream || !stream->writable()) {
            it = open.erase(it);
            continue;
        }
        if (std::find(it->channels.begin(), it->channels.end(), channel) != it->channels.end()) {
            script_->send(message, *stream, false);
        }
        ++it;
    }
}

std::size_t FakeRealtime::resent() const {
    std::lock_guard lock(script_->mutex);
    return script_->resent;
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
