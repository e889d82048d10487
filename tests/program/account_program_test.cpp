#include <gtest/gtest.h>

#include "fake_service/fake_account.h"
#include "program/print_program.h"
#include "program/program_harness.h"

namespace tembra::testing {
namespace {

// The account commands answer through the page's bridge, and the session, the selection and the
// device id survive a restart of the program (the storage key falls back to its file: the
// program runs without a session bus here).
TEST(ProgramAccount, CommandsThroughTheBridgeAndStateAcrossARestart) {
    FakeTembraService service;
    FakeAccountApi account(service);
    const std::string ada = user_json("u1", "Ada", "ada@example.test");
    account.device_code(json_reply(
        200,
        R"({"device_code":"dc-1","user_code":"AB-CD","verification_uri":"https://id.example/device","expires_in":600,"interval":5})"));
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    account.session_for("tok-ada", ada);
    account.organization_list(json_reply(200, R"([{"id":"org-1","name":"Shop","slug":"shop"}])"));
    account.set_active(json_reply(200, R"({"id":"org-1","name":"Shop","slug":"shop"})"));
    account.sign_out(json_reply(200, "{}"));

    ProgramHarness::Env env{{"API_URL", service.base_url()}};
    std::string device_id;
    const json ada_answer = {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.test"}};
    const json shop = {{"id", "org-1"}, {"name", "Shop"}, {"slug", "shop"}};
    auto ok = [](const json& value) { return json{{"ok", true}, {"value", value}}; };
    ProgramHarness program(env);
    {
        program.start();
        ASSERT_TRUE(program.wait_page_ready()) << program.output();
        EXPECT_EQ(*program.invoke("get_session"), ok(nullptr));
        auto id = program.invoke("get_device_id");
        ASSERT_TRUE(id.ok() && (*id)["ok"] == true) << (id.ok() ? id->dump() : id.error());
        device_id = (*id)["value"].get<std::string>();
        EXPECT_EQ(device_id.size(), 36u);

        auto code = program.invoke("request_device_code");
        ASSERT_TRUE(code.ok());
        EXPECT_EQ((*code)["value"]["userCode"], "AB-CD") << code->dump();
        EXPECT_EQ((*code)["value"]["deviceCode"], "dc-1");
        auto polled = program.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}});
        ASSERT_TRUE(polled.ok());
        EXPECT_EQ(*polled, ok({{"status", "authorized"}, {"user", ada_answer}}));
        EXPECT_EQ(*program.invoke("get_session"), ok(ada_answer));

        EXPECT_EQ(*program.invoke("get_organizations"), ok(json::array({shop})));
        EXPECT_EQ(*program.invoke("set_selected_organization", {{"organizationId", "org-1"}}), ok(shop));
        EXPECT_EQ(*program.invoke("get_selected_organization"), ok(shop));
        auto missing = program.invoke("set_selected_organization");
        ASSERT_TRUE(missing.ok());
        EXPECT_EQ((*missing)["ok"], false);
        program.stop();
    }
    {
        // The same folders, a new process.
        program.start();
        ASSERT_TRUE(program.wait_page_ready()) << program.output();
        EXPECT_EQ(*program.invoke("get_session"), ok(ada_answer)) << "the session survived";
        EXPECT_EQ(*program.invoke("get_selected_organization"), ok(shop)) << "the selection survived";
        EXPECT_EQ(*program.invoke("get_device_id"), ok(device_id));

        EXPECT_EQ(*program.invoke("clear_selected_organization"), ok(nullptr));
        EXPECT_EQ(*program.invoke("get_selected_organization"), ok(nullptr));
        EXPECT_EQ(*program.invoke("sign_out"), ok(nullptr));
        EXPECT_EQ(*program.invoke("get_session"), ok(nullptr));
        EXPECT_EQ(account.requests("POST", "/sign-out").size(), 1u);
    }
}

// Against a service that acts as an auth server (session cookies on sign-in and set-active,
// POSTs with a cookie but no Origin refused): signed in with an organization picked, the
// sign-out reaches the service without a cookie and the service revokes the token; a second
// sign-in in the same run works, and a ticket prints under the new session.
TEST(ProgramAccount, SignOutTheServerAcceptsThenSignInAgainAndPrint) {
    SignedInProgram shop;
    shop.account.sign_out(json_reply(200, R"({"success":true})"));
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    auto ok = [](const json& value) { return json{{"ok", true}, {"value", value}}; };
    ASSERT_FALSE(shop.account.requests("POST", "/organization/set-active").empty());

    EXPECT_EQ(*shop.program.invoke("sign_out"), ok(nullptr));
    auto sign_outs = shop.account.requests("POST", "/sign-out");
    ASSERT_EQ(sign_outs.size(), 1u);
    EXPECT_FALSE(sign_outs[0].has_header("Cookie"));
    EXPECT_EQ(sign_outs[0].header("Authorization"), "Bearer tok-ada");
    EXPECT_TRUE(shop.account.revoked("tok-ada")) << "the service performed the sign-out";
    EXPECT_EQ(*shop.program.invoke("get_session"), ok(nullptr));

    // A new sign-in in the same run, with a new token.
    shop.account.device_token(json_reply(200, R"({"access_token":"tok-ada-2"})"));
    shop.account.session_for("tok-ada-2", user_json("u1", "Ada", "ada@example.test"));
    auto code = shop.program.invoke("request_device_code");
    ASSERT_TRUE(code.ok());
    EXPECT_EQ((*code)["ok"], true) << code->dump();
    auto polled = shop.program.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}});
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ((*polled)["value"]["status"], "authorized") << polled->dump();
    EXPECT_EQ(
        (*shop.program.invoke("set_selected_organization", {{"organizationId", SignedInProgram::kOrganization}}))["ok"],
        true);
    shop.stream.reset();
    for (int i = 0; i < 5 && !shop.stream; ++i) {
        auto next = shop.realtime.next_connection(std::chrono::seconds(20));
        if (!next) break;
        auto channel = next->request().params.find("channel");
        if (channel != next->request().params.end() && channel->second == "organization:org-1:printer" &&
            next->request().header("Authorization") == std::optional<std::string>("Bearer tok-ada-2")) {
            shop.stream = next;
        }
    }
    ASSERT_TRUE(shop.stream) << "no stream under the new session: " << shop.program.output();
    json data = ticket_test_payload();
    data["organizationId"] = SignedInProgram::kOrganization;
    data["orderId"] = "o-again";
    data["targetPrinters"] = shop.kitchen_targets();
    shop.publish("e-again", "print.ticket", data);
    EXPECT_TRUE(shop.kitchen.next_job(std::chrono::seconds(60))) << shop.cups->error_log() << shop.program.output();

    for (const auto& request : shop.service.requests()) {
        EXPECT_FALSE(request.has_header("Cookie")) << request.method << " " << request.path << " carried a cookie";
    }
}

}  // namespace
}  // namespace tembra::testing
