#include "fake_service/fake_account.h"

#include "common/json.h"

namespace tembra::testing {

FakeAccountApi::FakeAccountApi(FakeTembraService& service, std::string prefix)
    : service_(service), prefix_(std::move(prefix)) {}

std::string FakeAccountApi::auth_url() const { return service_.base_url() + prefix_; }

std::string FakeAccountApi::path(const std::string& route) const { return prefix_ + route; }

void FakeAccountApi::on(const std::string& method, const std::string& route, FakeTembraService::Handler handler) {
    service_.on(method, path(route), std::move(handler));
}

void FakeAccountApi::reply(const std::string& method, const std::string& route, FakeReply r) {
    service_.reply(method, path(route), std::move(r));
}

void FakeAccountApi::session_for(const std::string& token, const std::string& user) {
    on("GET", "/get-session", [token, user](const FakeRequest& request) {
        if (request.header("Authorization") == std::optional<std::string>("Bearer " + token)) {
            return json_reply(200, "{\"user\":" + user + "}");
        }
        return json_reply(401, R"({"message":"Unauthorized"})");
    });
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
