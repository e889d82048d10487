// Print jobs and test prints end to end: events on the realtime stream, the render answer of the
// test renderer, ESC/POS bytes arriving at raw queues of a private CUPS scheduler, and the status
// reports the fake service records.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <csignal>
#include <thread>

#include "cups_queues.h"
#include "jobs/print_jobs.h"
#include "jobs/test_print.h"
#include "pipeline_fixture.h"
#include "printing/raster.h"
#include "support/manual_clock.h"
#include "support/row_name.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::report_body;
using testing::TestQueues;

const bool kCups = testing::register_shared_cups();

constexpr std::uint64_t kRows = 300;

std::string escpos_of(const std::string& rows) { return encode_escpos(RasterBitmap{rows, 576, rows.size() / 72}); }

class PrintJobs : public testing::PipelineFixture {
protected:
    void SetUp() override {
        REQUIRE_CUPS();
        PipelineFixture::SetUp();
        renderer.set_answer([](const json& request) {
            return testing::raster_answer(request, testing::raster_rows(kRows), 576, kRows);
        });
        printer_api.on_reports("org-1");
    }

    // Signed in with "org-1" selected.
    void ready() {
        sign_in();
        select("org-1");
    }

    // A payload for "org-1" with the targets given as JSON.
    static json payload(const std::string& targets_json, const std::string& extra = R"("orderId":"o-1")") {
        auto v = parse_json(R"({"organizationId":"org-1",)" + extra + R"(,"targetPrinters":)" + targets_json + "}");
        EXPECT_TRUE(v.ok());
        return *v;
    }
    std::string target(const std::string& device, const std::string& name) {
        return R"({"deviceId":")" + device + R"(","name":")" + name + R"("})";
    }

    void handle(const json& body, const std::string& name = "print.ticket") {
        testing::run(handle_print_event(print->pipeline(), name, body));
    }

    std::string report(const std::string& printer, const std::string& status,
                       const std::optional<std::string>& error = std::nullopt, const std::string& order = "o-1") {
        return report_body(device_id(), order, printer, status, error);
    }

    // The reports of one printer, in the order they were sent.
    static std::vector<std::string> of_printer(const std::vector<std::string>& reports, const std::string& printer) {
        std::vector<std::string> out;
        for (const auto& r : reports) {
            if (r.find("\"printerName\":\"" + printer + "\"") != std::string::npos) out.push_back(r);
        }
        return out;
    }
    // Whether the printer got `tickets` "printing" and as many final reports, none of them ahead
    // of its "printing".
    static bool in_printer_order(const std::vector<std::string>& reports, const std::string& printer, int tickets) {
        int printing = 0, ended = 0;
        for (const auto& r : of_printer(reports, printer)) {
            if (r.find("\"status\":\"printing\"") != std::string::npos) {
                ++printing;
            } else if (++ended > printing) {
                return false;
            }
        }
        return printing == tickets && ended == tickets;
    }

    // Render requests the renderer leaves unanswered: all of them are answered (with a raster of 8
    // rows) as the `release_at`-th arrives, or when the test calls `release`.
    struct HeldRenders {
        std::mutex mutex;
        std::vector<json> requests;
        std::size_t waiting() {
            std::lock_guard lock(mutex);
            return requests.size();
        }
    };
    std::shared_ptr<HeldRenders> hold_renders(std::size_t release_at = 0) {
        auto held = std::make_shared<HeldRenders>();
        renderer.set_answer([this, held, release_at](const json& request) -> std::optional<json> {
            std::vector<json> now;
            {
                std::lock_guard lock(held->mutex);
                held->requests.push_back(request);
                if (held->requests.size() == release_at) now = held->requests;
            }
            for (const auto& r : now) (void)renderer.submit(testing::raster_answer(r, testing::raster_rows(8), 576, 8));
            return std::nullopt;
        });
        return held;
    }
    void release(HeldRenders& held) {
        std::vector<json> requests;
        {
            std::lock_guard lock(held.mutex);
            requests = held.requests;
        }
        for (const auto& r : requests) {
            EXPECT_TRUE(renderer.submit(testing::raster_answer(r, testing::raster_rows(8), 576, 8)).ok());
        }
    }

    TestQueues queues;
};

TEST_F(PrintJobs, AnEventOnTheStreamIsPrintedAndReported) {
    auto& kitchen = queues.add("Kitchen");
    ready();
    testing::run(print->restart_listener());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->request().params.find("channel")->second, "organization:org-1:printer");

    const std::string data = R"({"organizationId":"org-1","orderId":"o-1","targetPrinters":[)" +
                             target(device_id(), "Kitchen") + R"(],"items":[{"name":"Soup","qty":2}]})";
    stream->send(
        testing::sse_event(testing::user_event_json("e-1", "print.receipt", "organization:org-1:printer", data)));

    ASSERT_TRUE(printer_api.wait_reports("org-1", 3));
    auto bytes = kitchen.next_job(60s);
    ASSERT_TRUE(bytes) << TestQueues::cups().error_log();
    EXPECT_EQ(*bytes, escpos_of(testing::raster_rows(kRows)));
    EXPECT_EQ(TestQueues::last_job_title(), "Tembra receipt");
    EXPECT_EQ(printer_api.reports("org-1"),
              (std::vector<std::string>{report("", "received"), report("Kitchen", "printing"),
                                        report("Kitchen", "completed")}));
    auto sent = service.requests_to("POST", testing::FakePrinterApi::events_path("org-1"));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-ada");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(sent[0].has_header("User-Agent") && sent[0].header("User-Agent")->find("TembraPrinterClient") == 0);

    // The renderer saw the event type and the payload as sent.
    auto renders = renderer.events("printRender");
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0].payload.at("event"), "receipt");
    EXPECT_EQ(renders[0].payload.at("data").dump(), json::parse(data).dump());
}

TEST_F(PrintJobs, HostileEventsBeforeAPrintEventLeaveItPrinting) {
    auto& kitchen = queues.add("Kitchen");
    ready();
    testing::LogCapture logs;
    testing::run(print->restart_listener());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    const std::string channel = "organization:org-1:printer";
    // Data nested 200,000 levels deep, a line that does not end for 17 MiB, an event of 17 MiB.
    stream->send(testing::sse_event(testing::user_event_json("deep", "print.receipt", channel,
                                                             std::string(200'000, '[') + std::string(200'000, ']'))));
    stream->send("data: ");
    for (int i = 0; i < 17; ++i) stream->send(std::string(1 << 20, 'x'));
    stream->send("\n\n");
    std::string lines;
    for (int i = 0; i < 64; ++i) lines += "data: " + std::string(1 << 16, 'y') + "\n";
    for (int i = 0; i < 5; ++i) stream->send(lines);
    stream->send("\n");
    const std::string data =
        R"({"organizationId":"org-1","orderId":"o-1","targetPrinters":[)" + target(device_id(), "Kitchen") + R"(]})";
    stream->send(testing::sse_event(testing::user_event_json("e-1", "print.receipt", channel, data)));

    auto bytes = kitchen.next_job(60s);
    ASSERT_TRUE(bytes) << TestQueues::cups().error_log();
    EXPECT_EQ(*bytes, escpos_of(testing::raster_rows(kRows)));
    EXPECT_TRUE(logs.contains("[realtime] Failed to parse SSE data as JSON: nesting deeper than 256 levels"));
    EXPECT_EQ(logs.messages(LogLevel::Warn, "::realtime").size(), 3u) << "the deep event and the two oversized ones";
    EXPECT_EQ(realtime.requests().size(), 1u) << "one connection throughout";
}

TEST_F(PrintJobs, EventsArrivingTogetherRunAtTheSameTime) {
    auto& kitchen = queues.add("Kitchen");
    ready();
    // The renderer holds back every answer until two requests are waiting: with jobs run one
    // after the other the first request would run out of time.
    hold_renders(2);
    testing::run(print->restart_listener());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    const std::string channel = "organization:org-1:printer";
    const std::string targets = "[" + target(device_id(), "Kitchen") + "]";
    stream->send(testing::sse_event(testing::user_event_json("e-1", "print.receipt", channel,
                                                             payload(targets, R"("orderId":"a")").dump())) +
                 testing::sse_event(testing::user_event_json("e-2", "print.ticket", channel,
                                                             payload(targets, R"("orderId":"b")").dump())));
    ASSERT_TRUE(printer_api.wait_reports("org-1", 6));
    auto reports = printer_api.reports("org-1");
    for (const std::string order : {"a", "b"}) {
        EXPECT_EQ(std::count(reports.begin(), reports.end(), report("Kitchen", "completed", {}, order)), 1) << order;
    }
    ASSERT_TRUE(kitchen.next_job(60s));
    ASSERT_TRUE(kitchen.next_job(60s));
}

TEST_F(PrintJobs, JobsUnderWayFinishWhenTheListenerRestarts) {
    auto& kitchen = queues.add("Kitchen");
    ready();
    // The renderer keeps every request unanswered until the test lets it go.
    auto held = hold_renders();
    testing::run(print->restart_listener());
    auto first = realtime.next_connection();
    ASSERT_TRUE(first);
    const std::string channel = "organization:org-1:printer";
    const std::string targets = "[" + target(device_id(), "Kitchen") + "]";
    auto event = [&](const std::string& id, const std::string& order) {
        return testing::sse_event(testing::user_event_json(id, "print.ticket", channel,
                                                           payload(targets, R"("orderId":")" + order + "\"").dump()));
    };
    first->send(event("e-1", "a") + event("e-2", "b"));
    ASSERT_TRUE(testing::spin_until([&] { return held->waiting() == 2; }, 30s)) << "both jobs wait for their rasters";

    // A new listener (as a sign-in or another selection brings) while both jobs wait.
    testing::run(print->restart_listener());
    auto second = realtime.next_connection();
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->wait_client_gone(10s)) << "the first listener let go of its stream";

    // Their rasters arrive after the restart: both print, once each.
    release(*held);
    ASSERT_TRUE(kitchen.next_job(60s));
    ASSERT_TRUE(kitchen.next_job(60s));

    // The new listener's events print as well.
    renderer.set_answer(
        [](const json& request) { return testing::raster_answer(request, testing::raster_rows(8), 576, 8); });
    second->send(event("e-3", "c"));
    ASSERT_TRUE(kitchen.next_job(60s));
    ASSERT_TRUE(printer_api.wait_reports("org-1", 9));
    auto reports = printer_api.reports("org-1");
    for (const std::string order : {"a", "b", "c"}) {
        EXPECT_EQ(std::count(reports.begin(), reports.end(), report("Kitchen", "completed", {}, order)), 1) << order;
    }
    EXPECT_FALSE(kitchen.next_job(1s)) << "nothing printed twice";
}

// The report endpoint stalls: the jobs print all the same, and their reports go out in their
// order once the service answers again.
TEST_F(PrintJobs, ReportsThatStallHoldBackNoPaper) {
    auto& kitchen = queues.add("Kitchen");
    auto options = testing::quick_options();
    options.report_timeout = 30s;  // the stall, not the limit, decides here
    make(service.base_url(), options);
    renderer.set_answer(
        [](const json& request) { return testing::raster_answer(request, testing::raster_rows(kRows), 576, kRows); });
    ready();
    auto gate = std::make_shared<testing::FakeGate>();
    testing::FakeReply stalled = testing::json_reply(200, "{}");
    stalled.hold = gate;
    printer_api.on_reports("org-1", stalled);

    testing::run(print->restart_listener());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    const std::string channel = "organization:org-1:printer";
    const std::string targets = "[" + target(device_id(), "Kitchen") + "]";
    stream->send(testing::sse_event(testing::user_event_json("e-1", "print.receipt", channel,
                                                             payload(targets, R"("orderId":"a")").dump())) +
                 testing::sse_event(testing::user_event_json("e-2", "print.ticket", channel,
                                                             payload(targets, R"("orderId":"b")").dump())));
    ASSERT_TRUE(kitchen.next_job(30s)) << TestQueues::cups().error_log();
    ASSERT_TRUE(kitchen.next_job(30s)) << TestQueues::cups().error_log();
    // Each job's first report is still waiting for its answer; the later ones wait behind it.
    auto held = printer_api.reports("org-1");
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{report("", "received", {}, "a"), report("", "received", {}, "b")}));

    gate->open();
    ASSERT_TRUE(printer_api.wait_reports("org-1", 6));
    auto reports = printer_api.reports("org-1");
    for (const std::string order : {"a", "b"}) {
        std::vector<std::string> of_order;
        for (const auto& r : reports) {
            if (r.find("\"orderId\":\"" + order + "\"") != std::string::npos) of_order.push_back(r);
        }
        EXPECT_EQ(of_order,
                  (std::vector<std::string>{report("", "received", {}, order), report("Kitchen", "printing", {}, order),
                                            report("Kitchen", "completed", {}, order)}))
            << order;
    }
}

// Many events at once: eight jobs render and print at a time, the others wait their turn in the
// order they came, and every one of them prints.
TEST_F(PrintJobs, AtMostEightJobsRunAtOnceInTheOrderTheyCame) {
    auto& kitchen = queues.add("Kitchen");
    // The renders are answered one at a time, each after the one before has printed: on a busy
    // machine the last of the first eight waits far longer than the quick tests' render limit.
    auto options = testing::quick_options();
    options.render_timeout = 120s;
    make(service.base_url(), options);
    ready();
    auto held = hold_renders();
    testing::run(print->restart_listener());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    const std::string channel = "organization:org-1:printer";
    const std::string targets = "[" + target(device_id(), "Kitchen") + "]";
    constexpr int kEvents = 11;
    std::string events;
    for (int i = 0; i < kEvents; ++i) {
        events += testing::sse_event(
            testing::user_event_json("e-" + std::to_string(i), "print.ticket", channel,
                                     payload(targets, R"("orderId":")" + std::to_string(i) + "\"").dump()));
    }
    stream->send(events);

    auto order_of = [&](std::size_t i) {
        std::lock_guard lock(held->mutex);
        return held->requests.at(i).at("data").at("orderId").get<std::string>();
    };
    auto answer = [&](std::size_t i) {
        json request;
        {
            std::lock_guard lock(held->mutex);
            request = held->requests.at(i);
        }
        // Each job's raster has as many rows as its place in the order, plus one.
        const std::uint64_t rows = std::stoul(request.at("data").at("orderId").get<std::string>()) + 1;
        EXPECT_TRUE(renderer.submit(testing::raster_answer(request, testing::raster_rows(rows), 576, rows)).ok());
    };
    ASSERT_TRUE(testing::spin_until([&] { return held->waiting() == 8; }, 30s)) << held->waiting();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(held->waiting(), 8u) << "the ninth job waits for a free turn";
    std::vector<std::string> first;
    for (std::size_t i = 0; i < 8; ++i) first.push_back(order_of(i));
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));

    // Each job that prints gives its turn to the next one in line, and to nobody else.
    auto index_of = [&](int order) -> std::optional<std::size_t> {
        std::lock_guard lock(held->mutex);
        for (std::size_t i = 0; i < held->requests.size(); ++i) {
            if (held->requests[i].at("data").at("orderId") == std::to_string(order)) return i;
        }
        return std::nullopt;
    };
    for (int i = 0; i < kEvents; ++i) {
        auto request = index_of(i);
        ASSERT_TRUE(request) << i;
        answer(*request);
        auto bytes = kitchen.next_job(30s);
        ASSERT_TRUE(bytes) << i;
        EXPECT_EQ(*bytes, escpos_of(testing::raster_rows(i + 1))) << i;
        if (i + 8 < kEvents) {
            ASSERT_TRUE(testing::spin_until([&] { return held->waiting() == static_cast<std::size_t>(9 + i); }, 30s))
                << i;
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(held->waiting(), static_cast<std::size_t>(9 + i)) << "one turn was given back";
            EXPECT_EQ(order_of(8 + i), std::to_string(8 + i));
        }
    }
    ASSERT_TRUE(printer_api.wait_reports("org-1", 3 * kEvents));
}

// Two destinations with one description: a job for either queue prints on that queue, and so
// do the default printer standing in for a missing one and a test print on the default.
TEST_F(PrintJobs, AJobPrintsOnTheQueueItWasResolvedTo) {
    auto& first = queues.add("Kitchen");
    auto& second = queues.add("Kitchen", true);
    const std::string second_queue = queues.last_queue();
    ready();
    const std::string dev = device_id();
    handle(payload("[" + target(dev, second_queue) + "," + target(dev, "Gone") + "]"));
    for (int i = 0; i < 2; ++i) {
        auto bytes = second.next_job(30s);
        ASSERT_TRUE(bytes) << i << TestQueues::cups().error_log();
        EXPECT_EQ(*bytes, escpos_of(testing::raster_rows(kRows)));
    }
    // The second ticket is handed to CUPS once the first is there; each ends once CUPS printed it.
    auto reports = printer_api.reports("org-1");
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0], report("", "received"));
    EXPECT_TRUE(in_printer_order(reports, "Kitchen", 2));

    auto printed = command("print_test_page", json::parse(R"({"data":{"type":"ticket","payload":{}}})"));
    ASSERT_TRUE(printed.ok()) << printed.error();
    ASSERT_TRUE(second.next_job(30s));
    EXPECT_FALSE(first.next_job(1s)) << "nothing went to the other Kitchen";
}

struct NothingPrintedRow {
    const char* name;
    bool signed_in, selected;
    std::string body;  // "DEV" stands for this device's id
    std::string log;   // the line the job ends with
    bool received;     // whether "received" was reported
};

// The rows share one default queue: a job that got as far as a printer would print there.
class EventsThatPrintNothing : public PrintJobs, public ::testing::WithParamInterface<NothingPrintedRow> {
protected:
    static void SetUpTestSuite() {
        if (!TestQueues::available()) return;
        default_queue_ = std::make_unique<TestQueues>();
        default_queue_->add("Kitchen", true);
    }
    static void TearDownTestSuite() { default_queue_.reset(); }
    static inline std::unique_ptr<TestQueues> default_queue_;
};

TEST_P(EventsThatPrintNothing, EndWithTheirLine) {
    const NothingPrintedRow& c = GetParam();
    if (c.signed_in) sign_in();
    if (c.selected) select("org-1");
    std::string body = c.body;
    std::string dev = device_id();
    std::string upper = dev;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (auto [from, to] : {std::pair<std::string, std::string>{"UPPER", upper}, {"DEV", dev}}) {
        for (auto pos = body.find(from); pos != std::string::npos; pos = body.find(from, pos + to.size()))
            body.replace(pos, from.size(), to);
    }
    LogCapture logs;
    handle(*parse_json(body));
    auto lines = logs.messages(std::nullopt, "::jobs");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.log);
    if (c.received) {
        EXPECT_EQ(printer_api.reports("org-1"), std::vector<std::string>{report("", "received", {}, "unknown")});
    } else {
        EXPECT_TRUE(printer_api.reports("org-1").empty());
    }
    EXPECT_TRUE(renderer.events("printRender").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EventsThatPrintNothing,
    ::testing::Values(
        NothingPrintedRow{"NoOrganizationId", true, true, R"({"targetPrinters":[]})",
                          "[print-jobs] ticket payload has no organizationId", false},
        NothingPrintedRow{"NumericOrganizationId", true, true, R"({"organizationId":1,"targetPrinters":[]})",
                          "[print-jobs] ticket payload has no organizationId", false},
        NothingPrintedRow{"PayloadNotAnObject", true, true, R"([1,2])",
                          "[print-jobs] ticket payload has no organizationId", false},
        NothingPrintedRow{"NoTargetPrinters", true, true, R"({"organizationId":"org-1"})",
                          "[print-jobs] Invalid ticket targetPrinters: invalid type: null, expected a sequence", false},
        NothingPrintedRow{"TargetWithoutAName", true, true,
                          R"({"organizationId":"org-1","targetPrinters":[{"deviceId":"DEV"}]})",
                          "[print-jobs] Invalid ticket targetPrinters: missing field `name`", false},
        NothingPrintedRow{"SignedOut", false, true, R"({"organizationId":"org-1","targetPrinters":[]})",
                          "[print-jobs] No organization selected, skipping", false},
        NothingPrintedRow{"NoSelection", true, false, R"({"organizationId":"org-1","targetPrinters":[]})",
                          "[print-jobs] No organization selected, skipping", false},
        NothingPrintedRow{"AnotherOrganization", true, true, R"({"organizationId":"org-2","targetPrinters":[]})",
                          "[print-jobs] Event org mismatch: org-2 !== org-1", false},
        NothingPrintedRow{"NoTargets", true, true, R"({"organizationId":"org-1","targetPrinters":[]})",
                          "[print-jobs] No matching printers for ticket", true},
        NothingPrintedRow{
            "OtherDevicesOnly", true, true,
            R"({"organizationId":"org-1","targetPrinters":[{"deviceId":"other","name":"Kitchen"},["DEVX","Kitchen"]]})",
            "[print-jobs] No matching printers for ticket", true},
        NothingPrintedRow{"DeviceIdInOtherLetterCase", true, true,
                          R"({"organizationId":"org-1","targetPrinters":[{"deviceId":"UPPER","name":"Kitchen"}]})",
                          "[print-jobs] No matching printers for ticket", true}),
    testing::RowName{});

// An event that the checks turn away when it first comes is printed when the service delivers it
// again once the session is ready for it; a repeat of an accepted one is dropped with a line.
struct TurnedAwayCase {
    const char* name;
    std::optional<std::string> selected;  // the selection when it first comes
    std::string log;                      // the line its first delivery ends with
};

class TurnedAwayEvents : public PrintJobs, public ::testing::WithParamInterface<TurnedAwayCase> {};

TEST_P(TurnedAwayEvents, PrintWhenDeliveredAgain) {
    const auto& c = GetParam();
    auto& kitchen = queues.add("Kitchen");
    printer_api.on_reports("org-2");
    sign_in();
    if (c.selected) select(*c.selected);
    testing::run(print->restart_listener());
    auto before = realtime.next_connection();
    ASSERT_TRUE(before);

    // For "org-2", on its channel, on the stream of the session as it was.
    const std::string channel = "organization:org-2:printer";
    const std::string data =
        R"({"organizationId":"org-2","orderId":"o-1","targetPrinters":[)" + target(device_id(), "Kitchen") + "]}";
    const std::string event = testing::sse_event(testing::user_event_json("e-5", "print.ticket", channel, data));
    LogCapture logs;
    before->send(event);
    ASSERT_TRUE(logs.wait_for(c.log));

    select("org-2");
    testing::run(print->restart_listener());
    auto after = realtime.next_connection();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->request().params.find("channel")->second, channel);
    after->send(event);
    ASSERT_TRUE(kitchen.next_job(60s)) << "the event delivered again";
    ASSERT_TRUE(printer_api.wait_reports("org-2", 3));

    // Accepted now, it is a repeat from here on.
    after->send(event);
    EXPECT_TRUE(logs.wait_for("[print-jobs] Print event \"e-5\" was delivered before; dropped"));
    EXPECT_FALSE(kitchen.next_job(1s));
    EXPECT_EQ(printer_api.reports("org-2"),
              (std::vector<std::string>{report("", "received"), report("Kitchen", "printing"),
                                        report("Kitchen", "completed")}));
}

INSTANTIATE_TEST_SUITE_P(Sessions, TurnedAwayEvents,
                         ::testing::Values(TurnedAwayCase{"no_organization_selected", std::nullopt,
                                                          "[print-jobs] No organization selected, skipping"},
                                           TurnedAwayCase{"organization_switch", "org-1",
                                                          "[print-jobs] Event org mismatch: org-2 !== org-1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrintJobs, AnEventDeliveredTwiceAtOncePrintsOnce) {
    auto& kitchen = queues.add("Kitchen");
    ready();
    testing::run(print->restart_listener());
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream);
    const std::string event =
        testing::sse_event(testing::user_event_json("e-6", "print.ticket", "organization:org-1:printer",
                                                    payload("[" + target(device_id(), "Kitchen") + "]").dump()));
    LogCapture logs;
    stream->send(event + event);
    ASSERT_TRUE(kitchen.next_job(60s));
    ASSERT_TRUE(printer_api.wait_reports("org-1", 3));
    EXPECT_TRUE(logs.wait_for("[print-jobs] Print event \"e-6\" was delivered before; dropped"));
    EXPECT_FALSE(kitchen.next_job(1s));
    EXPECT_EQ(printer_api.reports("org-1").size(), 3u);
}

TEST_F(PrintJobs, TargetsAreMatchedAndFallBackToTheDefault) {
    auto& kitchen = queues.add("Kitchen");
    auto& bar = queues.add("Bar", true);
    ready();
    const std::string dev = device_id();
    LogCapture logs;
    // The device suffix after "::" is ignored; a missing printer prints on the default.
    handle(payload("[" + target(dev + "::tablet", "Kitchen") + "," + target(dev, "Gone") + "]", R"("orderId":7)"));

    auto reports = printer_api.reports("org-1");
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0], report("", "received", {}, "unknown"));
    for (const std::string printer : {"Kitchen", "Bar"}) {
        EXPECT_EQ(of_printer(reports, printer),
                  (std::vector<std::string>{report(printer, "printing", {}, "unknown"),
                                            report(printer, "completed", {}, "unknown")}));
    }
    auto fallback = renderer.events("printerFallback");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].payload.dump(), R"({"fallbackName":"Bar","requestedName":"Gone"})");
    EXPECT_TRUE(logs.contains("[print-jobs] Target printer \"Gone\" not found, using default"));
    EXPECT_TRUE(logs.contains("[print-jobs] ticket printed successfully on Kitchen"));
    ASSERT_TRUE(kitchen.next_job(60s));
    ASSERT_TRUE(bar.next_job(60s));
}

TEST_F(PrintJobs, AMissingPrinterWithoutADefaultIsSkipped) {
    auto& kitchen = queues.add("Kitchen");
    ready();
    const std::string dev = device_id();
    LogCapture logs;
    handle(payload("[" + target(dev, "Gone") + "," + target(dev, "Kitchen") + "]", R"("note":"x")"));
    EXPECT_EQ(printer_api.reports("org-1"), (std::vector<std::string>{report("", "received", {}, "unknown"),
                                                                      report("Kitchen", "printing", {}, "unknown"),
                                                                      report("Kitchen", "completed", {}, "unknown")}));
    EXPECT_TRUE(renderer.events("printerFallback").empty());
    EXPECT_FALSE(logs.contains("[print-jobs] Target printer \"Gone\" not found, using default"));
    ASSERT_TRUE(kitchen.next_job(60s));

    // Only that missing printer: nothing matches.
    logs.clear();
    service.clear_requests();
    handle(payload("[" + target(dev, "Gone") + "]"));
    EXPECT_EQ(printer_api.reports("org-1"), std::vector<std::string>{report("", "received")});
    EXPECT_TRUE(logs.contains("[print-jobs] No matching printers for ticket"));
}

TEST_F(PrintJobs, AFailedPrinterDoesNotStopTheNext) {
    auto& bar = queues.add("Bar");
    queues.add("Kitchen");
    ready();
    const std::string dev = device_id();
    // The first render request fails, the second gets its raster.
    auto calls = std::make_shared<std::atomic<int>>(0);
    renderer.set_answer([calls](const json& request) {
        if ((*calls)++ == 0) return std::optional<json>(testing::failed_answer(request, "Render returned no data"));
        return std::optional<json>(testing::raster_answer(request, testing::raster_rows(10), 576, 10));
    });
    LogCapture logs;
    handle(payload("[" + target(dev, "Kitchen") + "," + target(dev, "Bar") + "]"), "print.bill");
    EXPECT_EQ(printer_api.reports("org-1"),
              (std::vector<std::string>{report("", "received"), report("Kitchen", "printing"),
                                        report("Kitchen", "failed", std::string("Render returned no data")),
                                        report("Bar", "printing"), report("Bar", "completed")}));
    EXPECT_TRUE(logs.contains("[print-jobs] Failed to print bill on Kitchen: Render returned no data"));
    auto bytes = bar.next_job(60s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, escpos_of(testing::raster_rows(10)));
}

struct FailedReportRow {
    const char* name;
    testing::FakeReply first;  // the answer to the job's first report; later ones get 200
    std::size_t requests;      // reaching the service
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

class FailedReports : public PrintJobs, public ::testing::WithParamInterface<FailedReportRow> {};

TEST_P(FailedReports, AreSentAgainOrLoggedAndTheJobGoesOn) {
    const FailedReportRow& c = GetParam();
    auto& kitchen = queues.add("Kitchen");
    auto options = testing::quick_options();
    // Well above what an answered report takes under ThreadSanitizer on two loaded cores.
    options.report_timeout = 2000ms;
    options.report_retry.first_pause = 10ms;
    make(service.base_url(), options);
    renderer.set_answer(
        [](const json& request) { return testing::raster_answer(request, testing::raster_rows(kRows), 576, kRows); });
    ready();
    const std::string dev = device_id();
    auto calls = std::make_shared<std::atomic<int>>(0);
    service.on("POST", testing::FakePrinterApi::events_path("org-1"),
               [calls, first = c.first](const testing::FakeRequest&) {
                   return (*calls)++ == 0 ? first : testing::json_reply(200, "{}");
               });
    LogCapture logs;
    handle(payload("[" + target(dev, "Kitchen") + "]"));
    EXPECT_EQ(logs.messages(LogLevel::Error, "::jobs"), c.errors);
    std::vector<std::string> warnings;
    for (const auto& line : logs.messages(LogLevel::Warn, "::jobs")) {
        if (line.find("emit print status") != std::string::npos) warnings.push_back(line);
    }
    EXPECT_EQ(warnings, c.warnings);
    auto reports = printer_api.reports("org-1");
    ASSERT_EQ(reports.size(), c.requests);
    // Whatever was sent again, the service ends with the job's reports in order.
    reports.erase(std::unique(reports.begin(), reports.end()), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{report("", "received"), report("Kitchen", "printing"),
                                                 report("Kitchen", "completed")}));
    EXPECT_TRUE(logs.contains("[print-jobs] ticket printed successfully on Kitchen"));
    ASSERT_TRUE(kitchen.next_job(60s));
}

// The answer to a report that does not finish within its limit: held until the service stops.
testing::FakeReply late_reply() {
    auto r = testing::json_reply(200, "{}");
    r.hold = std::make_shared<testing::FakeGate>();
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailedReports,
    ::testing::Values(
        FailedReportRow{"AServerErrorIsSentAgain",
                        testing::json_reply(500, "{}"),
                        4,
                        {},
                        {"[print-jobs] Failed to emit print status: HTTP 500 Internal Server Error; it is sent again "
                         "until the service takes it"}},
        // A report that does not finish within its limit is sent again like a failed one.
        FailedReportRow{"ATimeoutIsSentAgain",
                        late_reply(),
                        4,
                        {},
                        {"[print-jobs] Failed to emit print status: operation timed out; it is sent again until the "
                         "service takes it"}},
        // A refusal is not sent again; the later reports go all the same.
        FailedReportRow{"ARefusalIsNotSentAgain",
                        testing::json_reply(404, "{}"),
                        3,
                        {"[print-jobs] Failed to emit print status: HTTP 404 Not Found"},
                        {}}),
    testing::RowName{});

TEST_F(PrintJobs, AnIdThatWouldClimbOutOfTheReportPathSendsNoReport) {
    // A selection stored by an earlier version: "/api/printers/../events" is "/api/events".
    auto& kitchen = queues.add("Kitchen");
    renderer.set_answer(
        [](const json& request) { return testing::raster_answer(request, testing::raster_rows(kRows), 576, kRows); });
    sign_in();
    select("..");
    LogCapture logs;
    handle(parse_json(R"({"organizationId":"..","orderId":"o-1","targetPrinters":[)" + target(device_id(), "Kitchen") +
                      "]}")
               .value());
    ASSERT_TRUE(kitchen.next_job(60s)) << "the paper does not depend on the reports";
    EXPECT_EQ(logs.messages(LogLevel::Error, "::jobs"),
              std::vector<std::string>(3, "[print-jobs] Failed to emit print status: Invalid organization id"));
    for (const auto& request : service.requests())
        EXPECT_EQ(request.path.find("/events"), std::string::npos) << request.path;
}

TEST_F(PrintJobs, ReportsStopWhenSignedOut) {
    auto& kitchen = queues.add("Kitchen");
    ready();
    const std::string dev = device_id();
    // The user signs out while the job waits for its render.
    renderer.set_answer([this](const json& request) {
        auth->set_signed_out();
        return std::optional<json>(testing::raster_answer(request, testing::raster_rows(10), 576, 10));
    });
    LogCapture logs;
    handle(payload("[" + target(dev, "Kitchen") + "]"));
    EXPECT_EQ(printer_api.reports("org-1"),
              (std::vector<std::string>{report("", "received"), report("Kitchen", "printing")}));
    EXPECT_TRUE(logs.messages(LogLevel::Error, "::jobs").empty());
    ASSERT_TRUE(kitchen.next_job(60s));
}

// Jobs followed in CUPS to their end: "completed" only once CUPS completed the job, "failed" with
// CUPS's reason, a printer that takes nothing failing its tickets one bound after the last paper.
class FollowedJobs : public PrintJobs {
protected:
    // A print service whose followed jobs fail after `bound` without progress.
    void with_bound(std::chrono::milliseconds bound, std::chrono::milliseconds cups_timeout = kCupsRequestTimeout,
                    std::chrono::milliseconds printing_limit = kJobPrintingLimit) {
        auto options = testing::quick_options();
        options.follow.progress_limit = bound;
        options.follow.printing_limit = printing_limit;
        options.follow.request_timeout = cups_timeout;
        // The service's time moves only when the test moves it; the stream's silence limit lies
        // beyond every move.
        options.clock = real_time ? std::shared_ptr<Clock>(ahead_clock) : clock;
        follower_clock = std::make_shared<FaultyClock>(options.clock);
        options.follow.clock = follower_clock;
        options.listener_timing.idle_timeout = std::chrono::hours(24);
        // Jobs may wait behind a whole queue of others for their render on a loaded machine.
        options.render_timeout = 120s;
        make(service.base_url(), options);
        renderer.set_answer([](const json& request) {
            return testing::raster_answer(request, testing::raster_rows(kRows), 576, kRows);
        });
        ready();
    }

    // Moves the service's clock on.
    void advance(std::chrono::milliseconds by) {
        if (real_time) {
            ahead_clock->ahead += by.count();
        } else {
            clock->advance(by);
        }
    }
    // The machine's clock, ahead by what the test moved it.
    class AheadClock : public Clock {
    public:
        std::chrono::steady_clock::time_point now() const override {
            return real_clock()->now() + std::chrono::milliseconds(ahead.load());
        }
        std::chrono::system_clock::time_point wall_now() const override {
            return real_clock()->wall_now() + std::chrono::milliseconds(ahead.load());
        }
        void add_timeout(Race& race, std::chrono::milliseconds timeout, int index) override {
            real_clock()->add_timeout(race, timeout, index);
        }
        std::atomic<long long> ahead{0};
    };
    // The service's clock as the follower reads it: after the first reading (the job's start),
    // the next `faults` fail.
    class FaultyClock : public Clock {
    public:
        explicit FaultyClock(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
        std::chrono::steady_clock::time_point now() const override {
            if (const int call = ++calls_; call > 1 && call <= 1 + faults) throw std::runtime_error("the clock failed");
            return clock_->now();
        }
        std::chrono::system_clock::time_point wall_now() const override { return clock_->wall_now(); }
        void add_timeout(Race& race, std::chrono::milliseconds timeout, int index) override {
            clock_->add_timeout(race, timeout, index);
        }
        // How often the follower read the time (once a round, and as jobs start and end).
        int reads() const { return calls_.load(); }
        std::atomic<int> faults{0};

    private:
        std::shared_ptr<Clock> clock_;
        mutable std::atomic<int> calls_{0};
    };
    // Moves the clock on once the follower follows `jobs` jobs (it has read their start).
    void advance_once_followed(std::size_t jobs, std::chrono::milliseconds by) {
        ASSERT_TRUE(testing::spin_until([&] { return print->pipeline()->follower->followed() >= jobs; }, 30s));
        advance(by);
    }
    // Waits until a whole round of the follower read the time as it is now.
    bool round_seen() {
        const int reads = follower_clock->reads();
        return testing::spin_until([&] { return follower_clock->reads() >= reads + 2; }, 30s);
    }
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<AheadClock> ahead_clock = std::make_shared<AheadClock>();
    bool real_time = false;  // the service's clock is `ahead_clock`, not `clock`
    std::shared_ptr<FaultyClock> follower_clock;

    // Starts the job on the runtime; `ended` turns true once the job task ended.
    std::shared_ptr<std::atomic<bool>> start(const json& body) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto pipeline = print->pipeline();
        Runtime::instance().spawn([pipeline, body, ended]() { return run_flagged(pipeline, body, ended); });
        return ended;
    }
    static QCoro::Task<> run_flagged(std::shared_ptr<const JobPipeline> pipeline, json body,
                                     std::shared_ptr<std::atomic<bool>> ended) {
        co_await handle_print_event(std::move(pipeline), "print.ticket", std::move(body));
        *ended = true;
    }

    // Connects the listener; answers the stream its events go out on.
    std::shared_ptr<testing::FakeStream> connect() {
        testing::run(print->restart_listener());
        return realtime.next_connection();
    }
    std::string event(int i, const std::string& targets) {
        return testing::sse_event(
            testing::user_event_json("e-" + std::to_string(i), "print.ticket", "organization:org-1:printer",
                                     payload(targets, R"("orderId":")" + std::to_string(i) + "\"").dump()));
    }

    std::size_t count_of(const std::string& status) {
        auto reports = printer_api.reports("org-1");
        return static_cast<std::size_t>(std::count_if(reports.begin(), reports.end(), [&](const std::string& r) {
            return r.find("\"status\":\"" + status + "\"") != std::string::npos;
        }));
    }
};

TEST_F(FollowedJobs, CompletedOnlyOnceThePrinterHasTheBytes) {
    // The printer is off at first: CUPS has the job and keeps trying.
    testing::RefusingPort port;
    const std::string queue = queues.add_device("Kitchen", port.device_uri());
    with_bound(60s);
    auto ended = start(payload("[" + target(device_id(), "Kitchen") + "]"));
    ASSERT_TRUE(testing::spin_until([&] { return TestQueues::active_jobs(queue) == 1; }, 30s));
    ASSERT_TRUE(printer_api.wait_reports("org-1", 2));
    // Half the bound passes, and the follower looks again.
    advance_once_followed(1, 30s);
    ASSERT_TRUE(round_seen());
    EXPECT_EQ(printer_api.reports("org-1"),
              (std::vector<std::string>{report("", "received"), report("Kitchen", "printing")}))
        << "no word of paper while the printer took nothing";
    EXPECT_FALSE(ended->load());

    // It comes on: the ticket comes out, and only then is it completed.
    auto printer = port.open();
    auto bytes = printer->next_job(60s);
    ASSERT_TRUE(bytes) << TestQueues::cups().error_log();
    EXPECT_EQ(*bytes, escpos_of(testing::raster_rows(kRows)));
    ASSERT_TRUE(testing::spin_until([&] { return ended->load(); }, 30s));
    EXPECT_EQ(printer_api.reports("org-1"),
              (std::vector<std::string>{report("", "received"), report("Kitchen", "printing"),
                                        report("Kitchen", "completed")}));
}

// A printer that takes nothing: the job fails (after the bound where CUPS keeps trying, at once
// on a stopped queue), is gone from CUPS, and nothing prints once the printer is back.
struct NotPrintedRow {
    const char* name;  // the printer's too
    std::chrono::milliseconds bound;
    bool stopped;  // a stopped queue on a printer that answers, or a working queue on an address nobody answers
    std::string reason;
};

class JobsThatDoNotPrint : public FollowedJobs, public ::testing::WithParamInterface<NotPrintedRow> {};

TEST_P(JobsThatDoNotPrint, FailAndNeverPrintLater) {
    const NotPrintedRow& c = GetParam();
    const std::string printer_name = c.name;
    testing::RefusingPort port;
    std::unique_ptr<testing::CaptureListener> printer;
    if (c.stopped) printer = port.open();
    const std::string queue = queues.add_device(printer_name, port.device_uri());
    if (c.stopped) {
        ASSERT_TRUE(TestQueues::cups().run_tool("cupsdisable", {queue}).ok());
    }
    with_bound(c.bound);
    LogCapture logs;
    auto ended = start(payload("[" + target(device_id(), printer_name) + "]"));
    // CUPS keeps trying the printer nobody answers for: the bound passes.
    if (!c.stopped) advance_once_followed(1, c.bound);
    ASSERT_TRUE(testing::spin_until([&] { return ended->load(); }, 60s));

    auto reports = printer_api.reports("org-1");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1], report(printer_name, "printing"));
    auto failed = json::parse(reports[2]).at("data");
    EXPECT_EQ(failed.at("status"), "failed");
    const std::string error = failed.at("error");
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_EQ(error.find("may still print"), std::string::npos) << error;
    EXPECT_FALSE(logs.contains("[print-jobs] ticket printed successfully on " + printer_name));
    EXPECT_TRUE(logs.contains("[print-jobs] Failed to print ticket on " + printer_name + ": " + error));
    EXPECT_EQ(TestQueues::active_jobs(queue), 0) << "the job was withdrawn from CUPS";

    // The printer comes back: the failed ticket does not come out.
    if (c.stopped) {
        ASSERT_TRUE(TestQueues::cups().run_tool("cupsenable", {queue}).ok());
    } else {
        printer = port.open();
    }
    EXPECT_FALSE(printer->next_job(3s));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, JobsThatDoNotPrint,
    ::testing::Values(NotPrintedRow{"Dead", kJobProgressLimit, false, "The printer did not take the job in time"},
                      // The bound is far beyond the test's waits: the stopped queue alone ends the job.
                      NotPrintedRow{"Stopped", 600s, true, "The printer is stopped in the print system"}),
    testing::RowName{});

// The scheduler stops answering while a job is followed: the job is followed on to its bound,
// and since it cannot be withdrawn then, its failure says that it may still print.
TEST_F(FollowedJobs, AJobIsFollowedToItsBoundWhileTheSchedulerDoesNotAnswer) {
    testing::RefusingPort dead;
    const std::string queue = queues.add_device("Dead", dead.device_uri());
    with_bound(kJobProgressLimit, 1s);
    auto ended = start(payload("[" + target(device_id(), "Dead") + "]"));
    // Halted once the ticket is wholly with CUPS, which is printing it (its submission is over).
    ASSERT_TRUE(testing::spin_until([&] { return TestQueues::processing_jobs(queue) == 1; }, 30s));
    ASSERT_TRUE(printer_api.wait_reports("org-1", 2));
    TestQueues::cups().freeze();
    advance_once_followed(1, kJobProgressLimit);
    const bool job_ended = testing::spin_until([&] { return ended->load(); }, 60s);
    TestQueues::cups().thaw();
    ASSERT_TRUE(job_ended);
    auto reports = printer_api.reports("org-1");
    ASSERT_EQ(reports.size(), 3u);
    const std::string error = json::parse(reports[2]).at("data").at("error");
    EXPECT_EQ(error.rfind("The printer did not take the job in time", 0), 0u) << error;
    EXPECT_NE(error.find("may still print"), std::string::npos) << error;
}

// One job for a printer that takes nothing and one that works: the working one prints at once,
// and each printer's reports keep their order.
TEST_F(FollowedJobs, ADeadPrinterHoldsBackNoOtherPrinterOfItsJob) {
    testing::RefusingPort dead;
    queues.add_device("Dead", dead.device_uri());
    auto& kitchen = queues.add("Kitchen");
    with_bound(kJobProgressLimit);
    auto ended = start(payload("[" + target(device_id(), "Dead") + "," + target(device_id(), "Kitchen") + "]"));
    ASSERT_TRUE(kitchen.next_job(30s)) << TestQueues::cups().error_log();
    EXPECT_FALSE(ended->load()) << "the dead printer's ticket is still followed";
    EXPECT_EQ(count_of("failed"), 0u);
    advance_once_followed(1, kJobProgressLimit);
    ASSERT_TRUE(testing::spin_until([&] { return ended->load(); }, 120s));

    auto reports = printer_api.reports("org-1");
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[0], report("", "received"));
    EXPECT_EQ(of_printer(reports, "Kitchen"),
              (std::vector<std::string>{report("Kitchen", "printing"), report("Kitchen", "completed")}));
    auto of_dead = of_printer(reports, "Dead");
    ASSERT_EQ(of_dead.size(), 2u);
    EXPECT_EQ(of_dead[0], report("Dead", "printing"));
    EXPECT_NE(of_dead[1].find("\"status\":\"failed\""), std::string::npos) << of_dead[1];
}

// Ten jobs stuck on a printer that takes nothing, then one for a working printer: it prints
// while the ten are still followed, and the ten fail once their bound has passed (the follower's
// clock is moved past it).
TEST_F(FollowedJobs, JobsStuckOnADeadPrinterHoldBackNoOtherJob) {
    testing::RefusingPort dead;
    queues.add_device("Dead", dead.device_uri());
    auto& kitchen = queues.add("Kitchen");
    with_bound(kJobProgressLimit);
    auto stream = connect();
    ASSERT_TRUE(stream);
    std::string events;
    for (int i = 0; i < 10; ++i) events += event(i, "[" + target(device_id(), "Dead") + "]");
    events += event(10, "[" + target(device_id(), "Kitchen") + "]");
    stream->send(events);
    ASSERT_TRUE(kitchen.next_job(60s)) << TestQueues::cups().error_log();
    // "received" and "printing" of all eleven, and the working printer's "completed".
    ASSERT_TRUE(printer_api.wait_reports("org-1", 23, 60s));
    EXPECT_EQ(count_of("failed"), 0u) << "the ten are still followed";
    EXPECT_EQ(printer_api.reports("org-1").back(), report("Kitchen", "completed", {}, "10"));
    advance_once_followed(10, kJobProgressLimit);
    ASSERT_TRUE(testing::spin_until([&] { return count_of("failed") == 10; }, 120s));
}

// Whatever a round of the follower meets ends that round only: the jobs are followed on.
TEST_F(FollowedJobs, ARoundThatFailsIsLoggedAndTheNextGoesOn) {
    auto& kitchen = queues.add("Kitchen");
    with_bound(60s);
    LogCapture logs;
    follower_clock->faults = 3;
    handle(payload("[" + target(device_id(), "Kitchen") + "]"));
    ASSERT_TRUE(kitchen.next_job(30s));
    EXPECT_EQ(printer_api.reports("org-1").back(), report("Kitchen", "completed"));
    EXPECT_TRUE(logs.contains("[printing] A round of following CUPS jobs failed: the clock failed"));
}

// Renders that finish in any order: the tickets still come out in the order the events came.
TEST_F(FollowedJobs, TicketsReachTheirPrinterInTheOrderTheEventsCame) {
    auto& kitchen = queues.add("Kitchen");
    with_bound(60s);
    // Each render is answered from a thread of its own after a pause that differs per ticket, so
    // later tickets are often drawn first.
    std::mutex mutex;
    std::vector<std::thread> answers;
    renderer.set_answer([&](const json& request) -> std::optional<json> {
        const int order = std::stoi(request.at("data").at("orderId").get<std::string>());
        std::lock_guard lock(mutex);
        answers.emplace_back([this, request, order] {
            std::this_thread::sleep_for(std::chrono::milliseconds((order * 7919) % 13 * 20));
            const std::uint64_t rows = static_cast<std::uint64_t>(order) + 1;
            EXPECT_TRUE(renderer.submit(testing::raster_answer(request, testing::raster_rows(rows), 576, rows)).ok());
        });
        return std::nullopt;
    });
    auto stream = connect();
    ASSERT_TRUE(stream);
    constexpr int kTickets = 30;
    std::string events;
    for (int i = 0; i < kTickets; ++i) events += event(i, "[" + target(device_id(), "Kitchen") + "]");
    stream->send(events);
    for (int i = 0; i < kTickets; ++i) {
        auto bytes = kitchen.next_job(60s);
        ASSERT_TRUE(bytes) << i;
        EXPECT_EQ(bytes->size(), escpos_of(testing::raster_rows(i + 1)).size()) << "ticket " << i;
    }
    ASSERT_TRUE(printer_api.wait_reports("org-1", 3 * kTickets, 60s));
    std::lock_guard lock(mutex);
    for (auto& t : answers) t.join();
}

// A queue of tickets on a slow printer that takes longer than the bound in all: each ticket
// counts from the last paper, so none of them fails.
TEST_F(FollowedJobs, ALongQueueOnASlowWorkingPrinterAllCompletes) {
    auto& kitchen = queues.add("Kitchen");
    kitchen.set_job_delay(200ms);
    with_bound(2s);
    auto stream = connect();
    ASSERT_TRUE(stream);
    constexpr int kTickets = 12;
    std::string events;
    for (int i = 0; i < kTickets; ++i) events += event(i, "[" + target(device_id(), "Kitchen") + "]");
    stream->send(events);
    // Half the bound passes each time the follower has seen more tickets end: the queue takes
    // several bounds in all.
    std::size_t seen_ending = 0;
    for (int i = 0; i < kTickets; ++i) {
        ASSERT_TRUE(kitchen.next_job(60s)) << i;
        const auto ends = [&] { return count_of("completed") + count_of("failed"); };
        ASSERT_TRUE(testing::spin_until([&] { return ends() > std::size_t(i); }, 60s)) << i;
        if (ends() > seen_ending) {
            seen_ending = ends();
            advance(1s);
        }
    }
    ASSERT_TRUE(printer_api.wait_reports("org-1", 3 * kTickets, 60s));
    EXPECT_EQ(count_of("completed"), static_cast<std::size_t>(kTickets));
    EXPECT_EQ(count_of("failed"), 0u);
}

// Twenty jobs whose renders are slow, then the session changes while most of them wait for
// their turn: every job that was told "received" still prints.
enum class SessionChange { SignOut, OtherOrganization };
struct SessionChangeRow {
    const char* name;
    SessionChange change;
};

class JobsToldReceived : public FollowedJobs, public ::testing::WithParamInterface<SessionChangeRow> {};

TEST_P(JobsToldReceived, RunToTheirEndWhateverTheSessionDoes) {
    const SessionChange change = GetParam().change;
    auto& kitchen = queues.add("Kitchen");
    with_bound(60s);
    service.clear_requests();
    auto held = hold_renders();
    auto stream = connect();
    ASSERT_TRUE(stream);
    constexpr int kJobs = 20;
    std::string events;
    for (int i = 0; i < kJobs; ++i) events += event(i, "[" + target(device_id(), "Kitchen") + "]");
    stream->send(events);
    ASSERT_TRUE(testing::spin_until([&] { return held->waiting() == kMaxConcurrentJobs; }, 30s));
    ASSERT_TRUE(printer_api.wait_reports("org-1", kJobs + kMaxConcurrentJobs, 30s));
    EXPECT_EQ(count_of("received"), static_cast<std::size_t>(kJobs));

    if (change == SessionChange::SignOut) {
        auth->set_signed_out();
    } else {
        select("org-2");
    }
    testing::run(print->restart_listener());
    renderer.set_answer(
        [](const json& request) { return testing::raster_answer(request, testing::raster_rows(8), 576, 8); });
    release(*held);
    for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(kitchen.next_job(60s)) << i;
    if (change == SessionChange::OtherOrganization) {
        // The reports still go to the organization each job belongs to.
        ASSERT_TRUE(printer_api.wait_reports("org-1", 3 * kJobs, 60s));
        EXPECT_EQ(count_of("completed"), static_cast<std::size_t>(kJobs));
    }
    EXPECT_FALSE(kitchen.next_job(1s)) << "nothing printed twice";
}

INSTANTIATE_TEST_SUITE_P(Rows, JobsToldReceived,
                         ::testing::Values(SessionChangeRow{"SignOut", SessionChange::SignOut},
                                           SessionChangeRow{"OtherOrganization", SessionChange::OtherOrganization}),
                         testing::RowName{});

// How a ticket ended, from its final report.
struct TicketRecord {
    std::string status;
    std::string error;
};

// Tickets told apart by their height, so that the paper tells which came out how often.
class TicketsFollowed : public FollowedJobs {
protected:
    // Each ticket drawn with (order id + 1) * `scale` rows.
    void numbered_tickets(std::uint64_t scale = 1) {
        renderer.set_answer([scale](const json& request) {
            const std::uint64_t rows = (std::stoull(request.at("data").at("orderId").get<std::string>()) + 1) * scale;
            return testing::raster_answer(request, testing::raster_rows(rows), 576, rows);
        });
    }
    // The final report of each order id.
    std::map<std::string, TicketRecord> endings() {
        std::map<std::string, TicketRecord> out;
        for (const auto& r : printer_api.reports("org-1")) {
            const json data = json::parse(r).at("data");
            const std::string status = data.at("status");
            if (status != "completed" && status != "failed") continue;
            out[data.at("orderId")] = TicketRecord{status, data.value("error", std::string())};
        }
        return out;
    }
    // How often each ticket came out, by order id, from the bytes the printer got.
    static std::map<std::string, int> printed(testing::CaptureListener& printer, int tickets, std::uint64_t scale,
                                              std::chrono::milliseconds quiet) {
        std::map<std::size_t, std::string> by_size;
        for (int i = 0; i < tickets; ++i) {
            by_size[escpos_of(testing::raster_rows((i + 1) * scale)).size()] = std::to_string(i);
        }
        std::map<std::string, int> out;
        while (auto bytes = printer.next_job(quiet)) {
            auto it = by_size.find(bytes->size());
            out[it == by_size.end() ? "?" : it->second]++;
        }
        return out;
    }
    // Every report is true of the paper: completed tickets came out once, failed ones that do not
    // say they may have printed never, and none twice.
    static void expect_truthful(const std::map<std::string, TicketRecord>& ends, const std::map<std::string, int>& out,
                                int tickets) {
        EXPECT_EQ(out.count("?"), 0u) << "bytes of no ticket";
        ASSERT_EQ(ends.size(), static_cast<std::size_t>(tickets));
        for (const auto& [order, end] : ends) {
            SCOPED_TRACE("ticket " + order + ": " + end.status + " " + end.error);
            const int times = out.count(order) ? out.at(order) : 0;
            EXPECT_LE(times, 1) << "printed twice";
            if (end.status == "completed") {
                EXPECT_EQ(times, 1);
            } else if (end.error.find("may") == std::string::npos) {
                EXPECT_EQ(times, 0);
            }
        }
    }
};

// Printers that take their time once CUPS is sending: out of paper until a new roll is in, a
// slow link. The ticket is followed past the progress bound until the printer has it all, and
// comes out once; only the printing bound withdraws it, saying part of it may have printed.
struct SlowPrinterCase {
    const char* name;
    std::chrono::milliseconds stall;  // the printer reads nothing this long after connecting
    std::size_t rate;                 // bytes a second it reads (0: at once)
    std::uint64_t rows;
    bool completes;  // otherwise the follower's clock is moved past the printing bound while CUPS sends
};

// The follower must see time pass while CUPS connects and sends (which it learns only from its
// rounds): its clock runs with the machine's.
class SlowPrinters : public TicketsFollowed, public ::testing::WithParamInterface<SlowPrinterCase> {
protected:
    SlowPrinters() { real_time = true; }
};

TEST_P(SlowPrinters, AreFollowedWhileTheyTakeTheTicket) {
    const SlowPrinterCase& c = GetParam();
    auto& kitchen = queues.add("Kitchen");
    kitchen.set_job_delay(c.stall);
    kitchen.set_read_rate(c.rate);
    with_bound(1s);
    renderer.set_answer([rows = c.rows](const json& request) {
        return testing::raster_answer(request, testing::raster_rows(rows), 576, rows);
    });
    auto ended = start(payload("[" + target(device_id(), "Kitchen") + "]"));
    if (!c.completes) {
        ASSERT_TRUE(testing::spin_until([&] { return TestQueues::processing_jobs(queues.last_queue()) == 1; }, 30s));
        std::this_thread::sleep_for(1500ms);  // past the progress bound, still followed
        EXPECT_FALSE(ended->load());
        advance(kJobPrintingLimit);
    }
    if (c.completes) {
        auto bytes = kitchen.next_job(60s);
        ASSERT_TRUE(bytes) << TestQueues::cups().error_log();
        EXPECT_EQ(*bytes, escpos_of(testing::raster_rows(c.rows)));
    }
    ASSERT_TRUE(testing::spin_until([&] { return ended->load(); }, 60s));
    auto reports = printer_api.reports("org-1");
    ASSERT_EQ(reports.size(), 3u);
    if (c.completes) {
        EXPECT_EQ(reports[2], report("Kitchen", "completed"));
        EXPECT_FALSE(kitchen.next_job(1s)) << "printed once";
    } else {
        const std::string error = json::parse(reports[2]).at("data").at("error");
        EXPECT_EQ(error.rfind("The printer did not finish the job in time (part of it may have printed)", 0), 0u)
            << error;
        EXPECT_EQ(TestQueues::active_jobs(queues.last_queue()), 0) << "withdrawn";
    }
}

INSTANTIATE_TEST_SUITE_P(TheFollower, SlowPrinters,
                         ::testing::Values(SlowPrinterCase{"PaperOutShortTicket", 3s, 0, 300, true},
                                           SlowPrinterCase{"PaperOutLongTicket", 3s, 0, 20'000, true},
                                           SlowPrinterCase{"SlowLinkLongTicket", 0s, 400'000, 6'000, true},
                                           SlowPrinterCase{"PaperOutPastThePrintingBound", 4s, 0, 20'000, false}),
                         [](const ::testing::TestParamInfo<SlowPrinterCase>& info) {
                             return std::string(info.param.name);
                         });

// Schedulers that forget finished jobs at once or keep few: every ticket is reported as with the
// defaults, and a ticket CUPS refuses says CUPS's own words.
struct ForgetfulCase {
    const char* name;
    std::vector<std::string> directives;
};

class ForgetfulSchedulers : public TicketsFollowed, public ::testing::WithParamInterface<ForgetfulCase> {
protected:
    void TearDown() override {
        if (TestQueues::available()) {
            auto restored = TestQueues::cups().restart_with({});
            EXPECT_TRUE(restored.ok()) << restored.error();
        }
        TicketsFollowed::TearDown();
    }
};

TEST_P(ForgetfulSchedulers, ReportEveryTicketAsItPrinted) {
    auto& kitchen = queues.add("Kitchen");
    auto restarted = TestQueues::cups().restart_with(GetParam().directives);
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    with_bound(60s);
    numbered_tickets();
    auto stream = connect();
    ASSERT_TRUE(stream);
    constexpr int kTickets = 12;
    std::string events;
    for (int i = 0; i < kTickets; ++i) events += event(i, "[" + target(device_id(), "Kitchen") + "]");
    stream->send(events);
    ASSERT_TRUE(printer_api.wait_reports("org-1", 3 * kTickets, 60s)) << TestQueues::cups().error_log();
    const auto ends = endings();
    const auto out = printed(kitchen, kTickets, 1, 2s);
    expect_truthful(ends, out, kTickets);
    for (const auto& [order, end] : ends) {
        if (end.status == "failed") {
            EXPECT_EQ(end.error, "cupsPrintFile: Too many active jobs.") << "ticket " << order;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TheFollower, ForgetfulSchedulers,
                         ::testing::Values(ForgetfulCase{"NoJobHistory", {"PreserveJobHistory No"}},
                                           ForgetfulCase{"NoTimeOfHistory", {"PreserveJobHistory 0"}},
                                           ForgetfulCase{"TwoJobsAtMost", {"MaxJobs 2"}}),
                         [](const ::testing::TestParamInfo<ForgetfulCase>& info) {
                             return std::string(info.param.name);
                         });

// The scheduler restarts or crashes with tickets queued and one of them sent whole to a printer
// that is slow to take it: every ticket is reported as the paper went, and none prints twice.
struct RestartCase {
    const char* name;
    bool crash;
};

class SchedulerRestarts : public TicketsFollowed, public ::testing::WithParamInterface<RestartCase> {
protected:
    void TearDown() override {
        // A scheduler left down by a failed test is brought back for the next.
        if (TestQueues::available()) (void)TestQueues::cups().start_again();
        TicketsFollowed::TearDown();
    }
};

TEST_P(SchedulerRestarts, WhileTicketsAreFollowed) {
    const RestartCase& c = GetParam();
    auto& kitchen = queues.add("Kitchen");
    kitchen.set_job_delay(1500ms);
    with_bound(30s, 1s);
    numbered_tickets();
    auto stream = connect();
    ASSERT_TRUE(stream);
    constexpr int kTickets = 6;
    std::string events;
    for (int i = 0; i < kTickets; ++i) events += event(i, "[" + target(device_id(), "Kitchen") + "]");
    stream->send(events);
    // All are with CUPS and the first is being sent.
    ASSERT_TRUE(printer_api.wait_reports("org-1", 2 * kTickets, 60s));
    ASSERT_TRUE(testing::spin_until(
        [&] {
            return TestQueues::active_jobs(queues.last_queue()) == kTickets &&
                   TestQueues::processing_jobs(queues.last_queue()) == 1;
        },
        30s));
    std::this_thread::sleep_for(500ms);
    if (c.crash) {
        TestQueues::cups().crash();
    } else {
        TestQueues::cups().stop();
    }
    std::this_thread::sleep_for(1s);
    auto back = TestQueues::cups().start_again();
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(printer_api.wait_reports("org-1", 3 * kTickets, 90s)) << TestQueues::cups().error_log();
    const auto ends = endings();
    const auto out = printed(kitchen, kTickets, 1, 4s);
    expect_truthful(ends, out, kTickets);
    if (!c.crash) {
        for (const auto& [order, end] : ends)
            EXPECT_EQ(end.status, "completed") << "ticket " << order << ": " << end.error;
    }
}

INSTANTIATE_TEST_SUITE_P(TheFollower, SchedulerRestarts,
                         ::testing::Values(RestartCase{"Restarted", false}, RestartCase{"Crashed", true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

class TestPrints : public testing::PipelineFixture {
protected:
    void SetUp() override {
        REQUIRE_CUPS();
        PipelineFixture::SetUp();
    }
    CommandAnswer test_print(const std::string& data_json) {
        json args = json::object();
        args["data"] = *parse_json(data_json);
        return command("print_test_page", args);
    }
    TestQueues queues;
};

TEST_F(TestPrints, NoDefaultPrinter) {
    queues.add("Kitchen");
    auto answer = test_print(R"({"type":"receipt","payload":{}})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "No default printer");
    EXPECT_TRUE(renderer.events("printRender").empty());
}

TEST_F(TestPrints, PrintsOnTheDefaultWhileSignedOut) {
    queues.add("Kitchen");
    auto& bar = queues.add("Bar", true);
    renderer.set_answer(
        [](const json& request) { return testing::raster_answer(request, testing::raster_rows(129), 576, 129); });
    auto answer = test_print(R"({"type":"ticket","payload":{"station":"bar"},"extra":true})");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "null");
    auto bytes = bar.next_job(60s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, escpos_of(testing::raster_rows(129)));
    EXPECT_EQ(TestQueues::last_job_title(), "Tembra ticket");
    auto renders = renderer.events("printRender");
    ASSERT_EQ(renders.size(), 1u);
    EXPECT_EQ(renders[0].payload.at("event"), "ticket");
    EXPECT_EQ(renders[0].payload.at("data").dump(), R"({"station":"bar"})");
    EXPECT_TRUE(service.requests().empty());  // no status reports, no sign-in needed
}

TEST_F(TestPrints, RendererErrorsAndBadArguments) {
    queues.add("Bar", true);
    renderer.set_answer([](const json& request) {
        return std::optional<json>(testing::failed_answer(request, "Invalid label payload: missing field `sku`"));
    });
    auto answer = test_print(R"({"type":"label","payload":{}})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Invalid label payload: missing field `sku`");

    answer = test_print(R"({"type":"receipt"})");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "invalid args `data` for command `print_test_page`: missing field `payload`");
    answer = command("print_test_page");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              "invalid args `data` for command `print_test_page`: command print_test_page missing required key data");
}

}  // namespace
}  // namespace tembra
