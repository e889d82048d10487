#include "fake_service/fake_account.h"

#include "common/json.h"

namespace tembra::testing {

FakeAccountApi::FakeAccountApi(FakeTembraService& service, std::string prefix)
    : service_(service),
      prefix_(std::move(prefix)) {}

std::string FakeAccountApi::auth_url() const { return service_.base_url() + prefix_; }

std::string FakeAccountApi::path(const std::string& route) const { return prefix_ + route; }

void FakeAccountApi::on(const std::string& method, const std::string& route, FakeTembraService::Handler handler) {
    service_.on(method, path(route), std::move(handler));
}

void FakeAccountApi::reply(const std::string& method, const std::string& route, FakeReply r) {
    service_.reply(method, path(route), std::move(r));
}

namespace {

std::optional<std::string> bearer_token(const FakeRequest& request) {
    auto value = request.header("Authorization");
    const std::string prefix = "Bearer ";
    if (!value || value->rfind(prefix, 0) != 0) return std::nullopt;
    return value->substr(prefix.size());
}

}  // namespace

FakeReply FakeAccountApi::with_session_cookie(FakeReply r) {
    if (r.status < 400) r.headers.emplace_back("Set-Cookie", kSessionCookie);
    return r;
}

void FakeAccountApi::device_token(FakeReply r) {
    r = with_session_cookie(std::move(r));
    on("POST", "/device/token", [sessions = sessions_, r](const FakeRequest&) {
        auto body = parse_json(r.body);
        if (r.status < 400 && body && body->is_object() && body->contains("access_token") &&
            (*body)["access_token"].is_string()) {
            std::lock_guard lock(sessions->mutex);
            sessions->revoked.erase((*body)["access_token"].get<std::string>());
        }
        return r;
    });
}

void FakeAccountApi::sign_out(FakeReply r) {
    on("POST", "/sign-out", [sessions = sessions_, r](const FakeRequest& request) {
        if (auto token = bearer_token(request); token && r.status < 400) {
            std::lock_guard lock(sessions->mutex);
            sessions->revoked.insert(*token);
        }
        return r;
    });
}

void FakeAccountApi::session_for(const std::string& token, const std::string& user) {
    {
        std::lock_guard lock(sessions_->mutex);
        sessions_->users[token] = user;
    }
    on("GET", "/get-session", [sessions = sessions_](const FakeRequest& request) {
        auto token = bearer_token(request);
        std::lock_guard lock(sessions->mutex);
        if (token && !sessions->revoked.count(*token)) {
            if (auto it = sessions->users.find(*token); it != sessions->users.end()) {
                return json_reply(200, "{\"user\":" + it->second + "}");
            }
        }
        return json_reply(401, R"({"message":"Unauthorized"})");
    });
}

bool FakeAccountApi::revoked(const std::string& token) const {
    std::lock_guard lock(sessions_->mutex);
    return sessions_->revoked.count(token) > 0;
}

std::vector<FakeRequest> FakeAccountApi::requests(const std::string& method, const std::string& route) const {
    return service_.requests_to(method, path(route));
}

std::string user_json(const std::string& id, const std::string& name, const std::string& email) {
    ordered_json user = ordered_json::object();
    user["id"] = id;
    user["name"] = name;
    user["email"] = email;
    return to_text(user);
}

}  // namespace tembra::testing
