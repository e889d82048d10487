#pragma once
// The account API of the fake Tembra service: "/device/code", "/device/token",
// "/get-session", "/organization/list", "/organization/set-active" and "/sign-out" under the
// account API base, each answered as the test scripts it (statuses, bodies that are not JSON,
// slow replies through FakeReply::delay).

#include <string>
#include <vector>

#include "fake_service/fake_service.h"

namespace tembra::testing {

class FakeAccountApi {
public:
    // The account API lives under `prefix` of the service ("/api/auth" as setup derives it).
    explicit FakeAccountApi(FakeTembraService& service, std::string prefix = "/api/auth");

    // The account API base the program is given.
    std::string auth_url() const;
    // The service path of an account route ("/get-session" -> "/api/auth/get-session").
    std::string path(const std::string& route) const;

    void on(const std::string& method, const std::string& route, FakeTembraService::Handler handler);
    void reply(const std::string& method, const std::string& route, FakeReply reply);

    void device_code(FakeReply r) { reply("POST", "/device/code", std::move(r)); }
    void device_token(FakeReply r) { reply("POST", "/device/token", std::move(r)); }
    void get_session(FakeReply r) { reply("GET", "/get-session", std::move(r)); }
    void organization_list(FakeReply r) { reply("GET", "/organization/list", std::move(r)); }
    void set_active(FakeReply r) { reply("POST", "/organization/set-active", std::move(r)); }
    void sign_out(FakeReply r) { reply("POST", "/sign-out", std::move(r)); }

    // "/get-session" answers 200 {"user": user_json} to the bearer `token`, and 401
    // {"message":"Unauthorized"} to any other request.
    void session_for(const std::string& token, const std::string& user_json);

    std::vector<FakeRequest> requests(const std::string& method, const std::string& route) const;

private:
    FakeTembraService& service_;
    std::string prefix_;
};

// {"id":…,"name":…,"email":…}
std::string user_json(const std::string& id, const std::string& name, const std::string& email);

}  // namespace tembra::testing
