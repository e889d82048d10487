#include "program/print_program.h"

#include <chrono>

namespace tembra::testing {

using namespace std::chrono_literals;

json receipt_test_payload() {
    return json::parse(R"J({
      "organizationId": "test", "orderId": "test", "targetPrinters": [],
      "header": {"businessName": "Tembra Test Receipt"},
      "orderInfo": {"orderNumber": "TEST-001", "orderType": "dine_in", "tableName": "T1",
                    "customerName": "សួស្តី Customer", "createdAt": "2026-12-16T09:30:00.000Z"},
      "items": [
        {"name": "Iced Latte", "quantity": 2, "itemPriceUsd": 3, "unitPriceUsd": 3.5, "totalPriceUsd": 7,
         "variants": [{"attributeName": "Size", "name": "Large", "priceUsd": 0.5}]},
        {"name": "បាយឆា (Fried Rice)", "quantity": 1, "itemPriceUsd": 4.5, "unitPriceUsd": 4.5,
         "totalPriceUsd": 4.5, "notes": "មិនហឹរ"}
      ],
      "subtotalUsd": 11.5, "tax": {"name": "VAT", "rate": 10, "amountUsd": 1.15}, "totalUsd": 12.65,
      "payments": [{"method": "cash", "amountUsd": 12.65}]
    })J");
}

json ticket_test_payload() {
    return json::parse(R"J({
      "organizationId": "test", "orderId": "test", "targetPrinters": [], "station": "kitchen",
      "orderInfo": {"orderNumber": "TEST-001", "orderType": "dine_in", "tableName": "T1",
                    "createdAt": "2026-12-16T09:30:00.000Z"},
      "items": [
        {"name": "Iced Latte", "quantity": 2, "modifiers": [{"name": "Less ice"}]},
        {"name": "បាយឆា (Fried Rice)", "quantity": 1, "notes": "មិនហឹរ"}
      ]
    })J");
}

SignedInProgram::SignedInProgram(ProgramHarness::Env env)
    : program([&] {
          env.try_emplace("API_URL", service.base_url());
          env.try_emplace("REALTIME_API_URL", std::nullopt);
          env.try_emplace("REALTIME_CHANNEL", std::nullopt);
          return env;
      }()) {}

Result<void> SignedInProgram::start() {
    auto started = PrivateCups::start();
    if (!started) return std::move(started).take_error();
    cups = std::move(*started);
    if (auto added = cups->add_raw_queue("Kitchen", kitchen.device_uri(), {"-D", "Kitchen"}); !added) return added;
    if (auto chosen = cups->set_default("Kitchen"); !chosen) return chosen;

    printers.on_reports(kOrganization);
    account.device_code(json_reply(
        200,
        R"({"device_code":"dc-1","user_code":"AB-CD","verification_uri":"https://id.example/device","interval":5})"));
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    account.session_for("tok-ada", user_json("u1", "Ada", "ada@example.test"));
    account.set_active(json_reply(200, R"({"id":"org-1","name":"Shop","slug":"shop"})"));

    program.start();
    if (!program.wait_page_ready()) return make_error("the page did not load: " + program.output());
    auto ok = [](const Result<json>& answer) { return answer.ok() && (*answer)["ok"] == true; };
    if (!ok(program.invoke("request_device_code"))) return make_error("request_device_code failed");
    if (!ok(program.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}}))) return make_error("sign-in failed");
    if (!ok(program.invoke("set_selected_organization", {{"organizationId", kOrganization}}))) {
        return make_error("set_selected_organization failed");
    }
    auto id = program.invoke("get_device_id");
    if (!ok(id)) return make_error("get_device_id failed");
    device_id = (*id)["value"];

    // The listener follows the selection onto the organization's channel.
    for (int i = 0; i < 5 && !stream; ++i) {
        auto next = realtime.next_connection(20s);
        if (!next) break;
        auto channel = next->request().params.find("channel");
        if (channel != next->request().params.end() && channel->second == "organization:org-1:printer") stream = next;
    }
    if (!stream) return make_error("the listener did not open the organization's stream: " + program.output());
    return success();
}

json SignedInProgram::ticket_for(const std::string& order, const json& targets) {
    json data = ticket_test_payload();
    data["organizationId"] = kOrganization;
    data["orderId"] = order;
    data["targetPrinters"] = targets;
    return data;
}

json SignedInProgram::kitchen_targets() const {
    return json::array({{{"deviceId", device_id + "::station-1"}, {"name", "Kitchen"}}});
}

void SignedInProgram::publish(const std::string& id, const std::string& event, const json& data) {
    stream->send(sse_event(user_event_json(id, event, "organization:org-1:printer", data.dump())));
}

}  // namespace tembra::testing
