// Answers whose body is cut off after the head, on every account endpoint: the request fails
// with the HTTP client's text, nothing is stored and the session stays.
#include <gtest/gtest.h>

#include "auth/device_auth.h"
#include "auth_fixture.h"
#include "commands/auth_commands.h"

namespace tembra {
namespace {

using testing::FakeReply;
using testing::json_reply;
using testing::kAda;
using testing::kSessionText;

// 200 with the whole body announced, the connection dropped after 33 bytes.
FakeReply cut(const std::string& body) {
    FakeReply reply = json_reply(200, body);
    reply.cut_after = 33;
    return reply;
}

class CutBodyTest : public testing::AccountFixture {
public:
    // The text the account client gives for such an answer.
    std::string client_error() {
        service.reply("GET", "/probe", cut(std::string(200, ' ')));
        auto resp = testing::run(build_account_client()->send({"GET", service.base_url() + "/probe", {}, {}}));
        EXPECT_FALSE(resp.ok());
        return resp.ok() ? "<answered>" : resp.error();
    }
    void sign_in() {
        write_record("auth-session", kSessionText);
        account.session_for("tok-ada", kAda);
    }
};

TEST_F(CutBodyTest, EveryAccountEndpointFailsWithTheClientsText) {
    const std::string error = client_error();
    ASSERT_FALSE(error.empty());
    const std::string long_list = R"([{"id":"a","name":"A","slug":"s"},{"id":"b","name":"B","slug":"t"}])";

    // Device code: a failed request, not an answer missing its fields.
    account.device_code(
        cut(R"({"device_code":"d","user_code":"AB-CD","verification_uri":"https://id.example/device","interval":5})"));
    auto code = testing::run(request_device_code(*auth));
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), error);

    // Device token: an error, not "pending" (the sign-in screen would poll on).
    account.device_token(cut(R"({"access_token":"tok-new","token_type":"Bearer","expires_in":3600,"scope":""})"));
    auto poll = to_text(to_ordered_json(testing::run(poll_device_auth_status(app(), *auth, "dev-code-1"))));
    EXPECT_EQ(poll, to_text(ordered_json{{"status", "error"}, {"error", error}}));
    EXPECT_FALSE(exists("auth-session"));

    sign_in();
    // Organizations: the error, not an empty list.
    account.organization_list(cut(long_list));
    auto list = testing::run(get_organizations_command(Call("get_organizations", json::object(), app())));
    ASSERT_FALSE(list.ok()) << *list;
    EXPECT_EQ(list.error(), error);

    // Selecting one: nothing stored.
    account.set_active(cut(R"({"id":"b","name":"B","slug":"b-slug","active":true,"padding":"......."})"));
    auto selected = testing::run(
        set_selected_organization_command(Call("set_selected_organization", json{{"organizationId", "b"}}, app())));
    ASSERT_FALSE(selected.ok()) << *selected;
    EXPECT_EQ(selected.error(), error);
    EXPECT_FALSE(exists("selected-organization"));

    // Validating the stored session: the session file stays for the next try.
    make_service(account.auth_url());
    account.get_session(cut(R"({"user":)" + kAda + R"(,"session":{"id":"s","padding":"....."}})"));
    (void)testing::run(get_session_command(Call("get_session", json::object(), app())));
    EXPECT_FALSE(account.requests("GET", "/get-session").empty());
    EXPECT_TRUE(exists("auth-session"));
    EXPECT_EQ(read_record("auth-session"), std::optional<std::string>(kSessionText));
}

}  // namespace
}  // namespace tembra
