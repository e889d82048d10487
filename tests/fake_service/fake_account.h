#pragma once
// The account API of the fake Tembra service: "/device/code", "/device/token",
// "/get-session", "/organization/list", "/organization/set-active" and "/sign-out" under the
// account API base, each answered as the test scripts it (statuses, bodies that are not JSON,
// slow replies through FakeReply::delay).
//
// It behaves as real auth servers do: the sign-in ("/device/token") and set-active answers set
// a session cookie, a POST that carries a cookie but no Origin is refused as a possible
// cross-site request (403 {"message":"Missing or null Origin"}, see FakeTembraService), and a
// sign-out it accepts revokes the bearer token: "/get-session" answers 401 to it from then on.

#include <map>
#include <memory>
#include <mutex>
#include <set>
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
    // A successful answer sets the session cookie; the token it hands out is valid (again).
    void device_token(FakeReply r);
    void get_session(FakeReply r) { reply("GET", "/get-session", std::move(r)); }
    void organization_list(FakeReply r) { reply("GET", "/organization/list", std::move(r)); }
    // A successful answer sets the session cookie.
    void set_active(FakeReply r) { reply("POST", "/organization/set-active", with_session_cookie(std::move(r))); }
    // A successful answer revokes the request's bearer token.
    void sign_out(FakeReply r);

    // "/get-session" answers 200 {"user": user_json} to the bearer `token` (each token given so
    // far, until a sign-out revokes it), and 401 {"message":"Unauthorized"} to any other request.
    void session_for(const std::string& token, const std::string& user_json);
    // Whether a sign-out revoked `token`.
    bool revoked(const std::string& token) const;

    std::vector<FakeRequest> requests(const std::string& method, const std::string& route) const;

    // The session cookie that successful sign-in and set-active answers set.
    static constexpr const char* kSessionCookie = "tembra.session_token=fake-session; Path=/; HttpOnly; SameSite=Lax";

private:
    static FakeReply with_session_cookie(FakeReply r);

    struct Sessions {
        mutable std::mutex mutex;
        std::map<std::string, std::string> users;  // token -> user JSON
        std::set<std::string> revoked;
    };

    FakeTembraService& service_;
    std::string prefix_;
    std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
};

// {"id":…,"name":…,"email":…}
std::string user_json(const std::string& id, const std::string& name, const std::string& email);

}  // namespace tembra::testing
