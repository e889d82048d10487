#include "fake_service/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

namespace tembra::testing {
namespace {
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::optional<std::string> FakeRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

void FakeStream::send(std::string bytes) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(bytes));
    }
    cv_.notify_all();
}

void FakeStream::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

void FakeStream::abort() {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
    }
    cv_.notify_all();
}

bool FakeStream::client_gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

bool FakeStream::writable() const {
    std::lock_guard lock(mutex_);
    return !closed_ && !aborted_ && !gone_;
}

bool FakeStream::wait_client_gone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return gone_; });
}

void FakeStream::mark_gone() {
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    cv_.notify_all();
}

FakeStream::Next FakeStream::next(std::string& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_ || aborted_; });
    if (aborted_) return Next::Abort;
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return Next::Data;
    }
    if (closed_) return Next::End;
    return Next::Idle;
}

FakeTembraService::FakeTembraService() : server_(std::make_unique<httplib::Server>()) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_keep_alive_max_count(1);  // one request per connection: nothing lingers at shutdown
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        FakeRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        for (const auto& [k, v] : req.headers) {
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            r.headers.emplace_back(k, v);
        }
        r.body = req.body;

        Route route;
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            auto it = routes_.find({r.method, r.path});
            if (it != routes_.end()) {
                route = it->second;
                found = true;
            }
        }
        cv_.notify_all();

        // As an auth server does: a POST that carries a cookie but no Origin may be a cross-site
        // request, and is refused whatever its route.
        if (r.method == "POST" && r.has_header("Cookie") && !r.has_header("Origin")) {
            res.status = 403;
            res.set_content(R"({"message":"Missing or null Origin"})", "application/json");
            return;
        }
        if (!found) {
            res.status = 404;
            res.set_content("{\"message\":\"Not Found\"}", "application/json");
            return;
        }
        if (!route.stream) {
            FakeReply reply = route.handler(r);
            if (reply.hold) {
                while (!reply.hold->wait_open(std::chrono::milliseconds(20))) {
                    std::lock_guard lock(mutex_);
                    if (stopping_) {
                        res.status = 503;
                        return;
                    }
                }
            }
            if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
            if (reply.trickle || reply.endless) {
                res.status = reply.status;
                for (const auto& [k, v] : reply.headers) res.set_header(k, v);
                serve_paced_body(res, reply);
                return;
            }
            res.status = reply.status;
            for (const auto& [k, v] : reply.headers) res.set_header(k, v);
            if (reply.cut_after) {
                auto body = std::make_shared<std::string>(reply.body);
                const std::size_t cut = std::min(*reply.cut_after, body->size());
                res.set_content_provider(body->size(), reply.content_type,
                                         [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                             return false;  // drops the connection
                                         });
                return;
            }
            res.set_content(reply.body, reply.content_type);
            return;
        }
        if (route.head) {
            if (auto refused = route.head(r)) {
                if (refused->delay.count() > 0) std::this_thread::sleep_for(refused->delay);
                res.status = refused->status;
                for (const auto& [k, v] : refused->headers) res.set_header(k, v);
                if (refused->status >= 200 && refused->status < 300 && refused->body.empty()) {
                    // An accepted head that was only delayed: fall through to the stream.
                } else {
                    res.set_content(refused->body, refused->content_type);
                    return;
                }
            }
        }
        auto stream = std::make_shared<FakeStream>(r);
        if (route.open) route.open(stream);
        {
            std::lock_guard lock(mutex_);
            streams_.push_back(stream);
        }
        cv_.notify_all();
        res.status = 200;
        res.set_header("Cache-Control", "no-cache");
        res.set_chunked_content_provider("text/event-stream", [this, stream](size_t, httplib::DataSink& sink) {
            while (true) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_) {
                        stream->mark_gone();
                        return false;
                    }
                }
                if (!sink.is_writable()) {
                    stream->mark_gone();
                    return false;
                }
                std::string data;
                switch (stream->next(data, std::chrono::milliseconds(20))) {
                    case FakeStream::Next::Data:
                        if (!sink.write(data.data(), data.size())) {
                            stream->mark_gone();
                            return false;
                        }
                        return true;
                    case FakeStream::Next::End:
                        sink.done();
                        stream->mark_gone();
                        return true;
                    case FakeStream::Next::Abort: stream->mark_gone(); return false;
                    case FakeStream::Next::Idle: break;
                }
            }
        });
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Delete(".*", handle);
    server_->Patch(".*", handle);
    server_->Options(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeGate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

bool FakeGate::wait_open(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
}

void FakeTembraService::serve_paced_body(httplib::Response& res, const FakeReply& reply) {
    auto body =
        std::make_shared<std::string>(reply.body.empty() && reply.endless ? std::string(64 * 1024, 'x') : reply.body);
    auto sent = reply.bytes_sent ? reply.bytes_sent : std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto trickle = reply.trickle;
    const bool endless = reply.endless;
    auto offset = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider(reply.content_type,
                                     [this, body, sent, trickle, endless, offset](size_t, httplib::DataSink& sink) {
                                         {
                                             std::lock_guard lock(mutex_);
                                             if (stopping_) return false;
                                         }
                                         if (body->empty()) {
                                             sink.done();
                                             return true;
                                         }
                                         if (trickle) {
                                             if (!endless && *offset >= body->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::this_thread::sleep_for(*trickle);
                                             if (!sink.write(body->data() + (*offset % body->size()), 1)) return false;
                                             ++*offset;
                                             *sent += 1;
                                             return true;
                                         }
                                         if (!sink.write(body->data(), body->size())) return false;
                                         *sent += body->size();
                                         return true;
                                     });
}

FakeTembraService::~FakeTembraService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (auto& s : streams()) s->abort();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeTembraService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeTembraService::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = Route{std::move(handler), false, {}, {}};
}

void FakeTembraService::reply(const std::string& method, const std::string& path, FakeReply reply) {
    on(method, path, [reply](const FakeRequest&) { return reply; });
}

void FakeTembraService::on_stream(const std::string& path, StreamHead head, StreamOpen open) {
    std::lock_guard lock(mutex_);
    routes_[{"GET", path}] = Route{{}, true, std::move(head), std::move(open)};
}

std::shared_ptr<FakeStream> FakeTembraService::next_stream(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return streams_.size() > streams_taken_; })) return nullptr;
    return streams_[streams_taken_++];
}

std::vector<std::shared_ptr<FakeStream>> FakeTembraService::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::vector<FakeRequest> FakeTembraService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeRequest> FakeTembraService::requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<FakeRequest> out;
    for (const auto& r : requests_) {
        if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
}

bool FakeTembraService::wait_requests(const std::string& method, const std::string& path, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const FakeRequest& r) {
                   return r.method == method && r.path == path;
               })) >= count;
    });
}

void FakeTembraService::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace tembra::testing
