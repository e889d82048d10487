#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>

#include <sstream>

#include "fake_service/fake_account.h"
#include "fake_service/fake_printer_api.h"
#include "fake_service/fake_realtime.h"
#include "private_cups.h"
#include "program/printed_raster.h"
#include "program/program_harness.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

// The script's "result KEY JSON" lines, and whether it reached "done".
struct Flow {
    std::map<std::string, json> results;
    std::vector<std::string> steps;
    bool done = false;
    std::string err;
};

// The addresses the program asked the desktop to open in the browser. The offscreen platform has
// no browser to hand them to and names each one in a warning.
std::vector<std::string> browsed(const std::string& output) {
    static const std::string marker = "does not support QPlatformServices::openUrl() for '";
    std::vector<std::string> urls;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find(marker);
        if (at == std::string::npos) continue;
        auto start = at + marker.size();
        urls.push_back(line.substr(start, line.rfind('\'') - start));
    }
    return urls;
}

// How much of an image is the dark palette's background (#0a0a0a) and its cards (#171717).
struct Palette {
    double background = 0;
    double card = 0;
};

Palette palette_share(const QImage& image) {
    auto near = [](QRgb p, int v) {
        return std::abs(qRed(p) - v) <= 2 && std::abs(qGreen(p) - v) <= 2 && std::abs(qBlue(p) - v) <= 2;
    };
    long background = 0, card = 0, all = 0;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            QRgb p = image.pixel(x, y);
            ++all;
            if (near(p, 10)) ++background;
            else if (near(p, 23)) ++card;
        }
    }
    return {double(background) / all, double(card) / all};
}

// A new user sets the program up by clicking: sign-in, approval, the organization, the printers
// of the CUPS scheduler, a sync and a test print, in the program's own engine.
TEST(ProgramUi, ANewUserSignsInPicksTheOrganizationAndSeesSyncsAndTestsThePrinters) {
    auto cups = PrivateCups::start();
    ASSERT_TRUE(cups.ok()) << cups.error();
    CaptureListener front_desk, kitchen;
    ASSERT_TRUE((*cups)->add_raw_queue("front", front_desk.device_uri(), {"-D", "Front Desk"}).ok());
    ASSERT_TRUE((*cups)->add_raw_queue("kitchen", kitchen.device_uri(), {"-D", "Kitchen"}).ok());
    ASSERT_TRUE((*cups)->set_default("front").ok());

    FakeTembraService service;
    FakeAccountApi account(service);
    FakeRealtime realtime(service);
    FakePrinterApi printers(service);
    account.device_code(json_reply(
        200,
        R"({"device_code":"dc-1","user_code":"WDJBMJHT","verification_uri":"https://id.example/device","interval":1})"));
    // Pending until the user has approved in the browser (the test says when), and at least once.
    std::atomic<bool> approved{false};
    std::atomic<int> polls{0};
    account.on("POST", "/device/token", [&](const FakeRequest&) {
        return polls++ > 0 && approved ? json_reply(200, R"({"access_token":"tok-ada"})")
                                       : json_reply(400, R"({"error":"authorization_pending"})");
    });
    account.session_for("tok-ada", user_json("u1", "Ada", "ada@example.test"));
    account.organization_list(json_reply(
        200, R"([{"id":"org-1","name":"Shop","slug":"shop"},{"id":"org-2","name":"Bakery","slug":"bakery"}])"));
    account.set_active(json_reply(200, R"({"id":"org-1","name":"Shop","slug":"shop"})"));
    printers.on_sync("org-1", json_reply(200, "{}"));

    ProgramHarness program(ProgramHarness::Env{
        {"API_URL", service.base_url()}, {"REALTIME_API_URL", std::nullopt}, {"REALTIME_CHANNEL", std::nullopt}});
    program.start();
    ASSERT_TRUE(program.wait_page_ready()) << program.output();

    const std::filesystem::path shots = TEMBRA_UI_SCREENSHOTS;
    std::filesystem::create_directories(shots);
    for (const char* name : {"sign-in", "code", "organizations", "control-panel", "toasts", "failure"}) {
        std::filesystem::remove(shots / (std::string(name) + ".png"));
    }

    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TEMBRA_UI_DIR", TEMBRA_UI_DIR);
    node.setProcessEnvironment(env);
    Flow flow;
    std::string pending;
    const auto autostart_entry = program.root() / "home" / ".config" / "autostart" / "biz.marlowix.tembra.desktop";
    std::optional<bool> autostart_off_exists;
    QObject::connect(&node, &QProcess::readyReadStandardOutput, [&] {
        pending += node.readAllStandardOutput().toStdString();
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "approve") {
                approved = true;
                node.write("approved\n");
            } else if (line == "autostart-off") {
                autostart_off_exists = std::filesystem::exists(autostart_entry);
                node.write("checked\n");
            } else if (line == "done") {
                flow.done = true;
            } else if (line.rfind("result ", 0) == 0) {
                auto space = line.find(' ', 7);
                auto value = parse_json(line.substr(space + 1));
                flow.results[line.substr(7, space - 7)] = value ? *value : json(line);
            } else if (line.rfind("step ", 0) == 0) {
                flow.steps.push_back(line.substr(5));
            }
        }
    });
    node.start(TEMBRA_NODE, {TEMBRA_UI_FLOW_SCRIPT, QString("http://127.0.0.1:%1").arg(program.devtools_port()),
                             QString::fromStdString(shots.string())});
    ASSERT_TRUE(node.waitForStarted(10000));
    spin_until([&] { return node.state() == QProcess::NotRunning; }, 240s);
    flow.err = node.readAllStandardError().toStdString();
    ASSERT_TRUE(flow.done) << "steps: " << json(flow.steps).dump() << "\n" << flow.err << program.output();
    EXPECT_EQ(node.exitCode(), 0) << flow.err;

    // Sign-in: the code as shown, and the verification page opened in the browser.
    EXPECT_EQ(flow.results["userCode"], "WDJB-MJHT");
    EXPECT_EQ(account.requests("POST", "/device/code").size(), 1u);
    EXPECT_GE(account.requests("POST", "/device/token").size(), 2u) << "polled while pending, then approved";
    const std::string verification =
        "https://id.example/device?user_code=WDJBMJHT&redirect_uri=tembraptc%3A%2F%2Fauth%2Fcallback";
    EXPECT_EQ(browsed(program.output()).at(0), verification);

    // The organization picked by clicking, and the scheduler's queues listed and synced.
    auto set_active = account.requests("POST", "/organization/set-active");
    ASSERT_EQ(set_active.size(), 1u);
    EXPECT_EQ(set_active[0].body, R"({"organizationId":"org-1"})");
    EXPECT_EQ(flow.results["printers"], json::array({"Front Desk", "Kitchen"}));
    auto syncs = printers.sync_requests("org-1");
    ASSERT_EQ(syncs.size(), 1u);
    auto sent = parse_json(syncs[0].body);
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ((*sent)["printers"].size(), 2u);
    EXPECT_EQ((*sent)["printers"][0]["name"], "Front Desk");
    EXPECT_EQ((*sent)["printers"][1]["name"], "Kitchen");

    // Launch at login, on since the first start, switched off (the entry goes) and on again.
    EXPECT_EQ(flow.results["autostartShown"], "true");
    EXPECT_EQ(autostart_off_exists, std::optional<bool>(false));
    EXPECT_EQ(flow.results["autostartAfter"], "true");
    EXPECT_TRUE(std::filesystem::exists(autostart_entry));

    // Both test prints: each click made the program ask the page to render it, and each came out
    // of the default printer as one raster in ESC/POS.
    EXPECT_EQ(flow.results["renders"],
              json::array({{{"event", "receipt"}, {"orderNumber", "TEST-001"}, {"jobId", "string"}},
                           {{"event", "ticket"}, {"orderNumber", "TEST-001"}, {"jobId", "string"}}}));
    for (const char* type : {"receipt", "ticket"}) {
        EXPECT_EQ(flow.results[type], "sent") << type << "\n" << program.output();
        auto bytes = front_desk.next_job(30s);
        ASSERT_TRUE(bytes) << type << (*cups)->error_log();
        auto printed = decode_printed_raster(*bytes);
        ASSERT_TRUE(printed) << type;
        EXPECT_EQ(printed->raster.width, 576u) << type;
        write_raster_png(printed->raster, std::string("ui-test-") + type);
    }
    EXPECT_EQ(kitchen.pending(), 0u);

    // The page stayed on its own origin: both web links went to the browser, no window opened, the
    // script's navigation to a file and the dropped file loaded nothing, and the page heard the drop.
    EXPECT_EQ(flow.results["navigation"], json({{"stayed", true}, {"pages", 1}, {"drops", 1}}));
    EXPECT_EQ(browsed(program.output()),
              (std::vector<std::string>{verification, "https://example.test/same", "https://example.test/blank"}));

    // The screenshots show the dark palette: its background fills most of the window and the
    // cards show in its card colour.
    for (const char* name : {"sign-in", "control-panel"}) {
        QImage image(QString::fromStdString((shots / (std::string(name) + ".png")).string()));
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.width(), 800) << name;
        Palette share = palette_share(image);
        EXPECT_GT(share.background, 0.4) << name;
        EXPECT_GT(share.card, 0.03) << name;
    }
}

}  // namespace
}  // namespace tembra::testing
