#include <gtest/gtest.h>

#include "fake_service/fake_account.h"
#include "fake_service/fake_printer_api.h"
#include "fake_service/fake_realtime.h"
#include "private_cups.h"
#include "program/print_program.h"
#include "program/printed_raster.h"
#include "program/program_harness.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

// The whole road through the real program: sign-in and the organization through the page's
// bridge, the listener on the organization's channel with the session's token, a print event on
// the stream, the render request answered by the page's rasteriser, one raster as ESC/POS at a
// raw CUPS queue, and the status reports at the service in their order.
TEST(ProgramPipeline, APrintEventIsRenderedByThePagePrintedAndReported) {
    auto cups = PrivateCups::start();
    ASSERT_TRUE(cups.ok()) << cups.error();
    CaptureListener kitchen;
    ASSERT_TRUE((*cups)->add_raw_queue("Kitchen", kitchen.device_uri()).ok());

    FakeTembraService service;
    FakeAccountApi account(service);
    FakeRealtime realtime(service);
    FakePrinterApi printers(service);
    printers.on_reports("org-1");
    account.device_code(json_reply(
        200,
        R"({"device_code":"dc-1","user_code":"AB-CD","verification_uri":"https://id.example/device","interval":5})"));
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    account.session_for("tok-ada", user_json("u1", "Ada", "ada@example.test"));
    account.set_active(json_reply(200, R"({"id":"org-1","name":"Shop","slug":"shop"})"));

    ProgramHarness program(ProgramHarness::Env{
        {"API_URL", service.base_url()}, {"REALTIME_API_URL", std::nullopt}, {"REALTIME_CHANNEL", std::nullopt}});
    program.start();
    ASSERT_TRUE(program.wait_page_ready()) << program.output();

    ASSERT_EQ((*program.invoke("request_device_code"))["ok"], true);
    ASSERT_EQ((*program.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}}))["value"]["status"], "authorized");
    ASSERT_EQ((*program.invoke("set_selected_organization", {{"organizationId", "org-1"}}))["ok"], true);
    auto id = program.invoke("get_device_id");
    ASSERT_TRUE(id.ok());
    const std::string device_id = (*id)["value"];

    // The listener follows the selection onto the organization's channel.
    std::shared_ptr<FakeStream> stream;
    for (int i = 0; i < 5 && !stream; ++i) {
        auto next = realtime.next_connection(20s);
        ASSERT_TRUE(next) << program.output();
        auto channel = next->request().params.find("channel");
        if (channel != next->request().params.end() && channel->second == "organization:org-1:printer") stream = next;
    }
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->request().header("Authorization"), "Bearer tok-ada");

    json data = ticket_test_payload();
    data["organizationId"] = "org-1";
    data["orderId"] = "o-9";
    data["targetPrinters"] = json::array({{{"deviceId", device_id + "::station-1"}, {"name", "Kitchen"}}});
    stream->send(sse_event(user_event_json("e-1", "print.ticket", "organization:org-1:printer", to_text(data))));

    auto bytes = kitchen.next_job(60s);
    ASSERT_TRUE(bytes) << (*cups)->error_log() << program.output();
    auto printed = decode_printed_raster(*bytes);
    ASSERT_TRUE(printed) << "the job is one raster as ESC/POS";
    EXPECT_EQ(printed->raster.width, 576u);
    EXPECT_GT(ink(printed->raster, 0, printed->raster.height), 0u);
    write_raster_png(printed->raster, "pipeline-ticket");
    ASSERT_TRUE(printers.wait_reports("org-1", 3)) << program.output();
    EXPECT_EQ(printers.reports("org-1"),
              (std::vector<std::string>{report_body(device_id, "o-9", "", "received"),
                                        report_body(device_id, "o-9", "Kitchen", "printing"),
                                        report_body(device_id, "o-9", "Kitchen", "completed")}));
}

}  // namespace
}  // namespace tembra::testing
