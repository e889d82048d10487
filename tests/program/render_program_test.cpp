#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "program/print_program.h"
#include "program/printed_raster.h"
#include "support/row_name.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

// A white PNG of width x height pixels with `black` filled black (the whole image when empty).
std::string png_data_url(int width, int height, QRect black = {}) {
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    black = black.isEmpty() ? image.rect() : black.intersected(image.rect());
    for (int y = black.top(); y <= black.bottom(); ++y) {
        std::memset(image.scanLine(y) + black.left(), 0, static_cast<std::size_t>(black.width()));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + bytes.toBase64().toStdString();
}

// Collects the page's console warnings in window.capturedWarnings, as one text each.
constexpr const char* kCaptureWarnings = R"JS((function () {
  window.capturedWarnings = [];
  var warn = console.warn;
  console.warn = function () {
    window.capturedWarnings.push(Array.prototype.map.call(arguments, String).join(' '));
    return warn.apply(console, arguments);
  };
  return true;
})())JS";

// The program offscreen without a service, a private scheduler whose default destination is a
// raw queue, and what reaches that queue.
struct ProgramAtARawQueue {
    // Fails the calling test when the scheduler or the program does not start.
    void start() {
        auto started = PrivateCups::start();
        ASSERT_TRUE(started.ok()) << started.error();
        cups_ = std::move(*started);
        ASSERT_TRUE(cups_->add_raw_queue("Receipt", printer_.device_uri(), {"-D", "Receipt"}).ok());
        ASSERT_TRUE(cups_->set_default("Receipt").ok());
        program_.start();
        ASSERT_TRUE(program_.wait_page_ready()) << program_.output();
    }

    // print_test_page with `type` and `payload`: {"ok":bool, "value":...}.
    json test_print(const std::string& type, const json& payload) {
        auto answer = program_.invoke("print_test_page", {{"data", {{"type", type}, {"payload", payload}}}});
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? *answer : json();
    }

    // Prints and reads back what the queue received, kept as printed/NAME.png.
    std::optional<PrintedRaster> print(const std::string& type, const json& payload, const std::string& name) {
        json answer = test_print(type, payload);
        EXPECT_EQ(answer, json({{"ok", true}, {"value", nullptr}})) << program_.output();
        if (answer != json({{"ok", true}, {"value", nullptr}})) return std::nullopt;
        auto bytes = printer_.next_job(30s);
        EXPECT_TRUE(bytes) << cups_->error_log();
        if (!bytes) return std::nullopt;
        auto printed = decode_printed_raster(*bytes);
        EXPECT_TRUE(printed) << "the queue received something else than one ESC/POS raster";
        if (printed) std::cout << "printed " << write_raster_png(printed->raster, name) << "\n";
        return printed;
    }

    std::unique_ptr<PrivateCups> cups_;
    CaptureListener printer_;
    ProgramHarness program_{ProgramHarness::Env{{"API_URL", ""}}};
};

class RenderInProgram : public ::testing::Test, protected ProgramAtARawQueue {
protected:
    void SetUp() override { start(); }
};

TEST_F(RenderInProgram, TheTestPrintsReachTheQueueAsTheRasterTheyWereDrawnAs) {
    auto receipt = print("receipt", receipt_test_payload(), "receipt-test-print");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->raster.width, 576u);
    EXPECT_EQ(receipt->raster.height, 932u) << "8 + the cursor's 916 dots + 8, when no line wraps";
    EXPECT_EQ(receipt->bands, 8u) << "seven bands of 128 rows and one of 36";
    EXPECT_EQ(ink(receipt->raster, 0, 8), 0u) << "the top margin is blank";
    EXPECT_GT(ink(receipt->raster, 8, 56), 0u) << "the business name";

    auto ticket = print("ticket", ticket_test_payload(), "ticket-test-print");
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->raster.width, 576u);
    // Two large title lines, a rule, three rows, one course group of two large items with a line
    // each and their rules, the closing rule and count.
    EXPECT_EQ(ticket->raster.height, 8u + 48 + 48 + 12 + 3 * 36 + 10 + 36 + 12 + 2 * (48 + 36 + 12) + 10 + 12 + 36 + 8);

    // The embedded Khmer face was the one the text was drawn with.
    auto face = program_.eval(
        "Array.from(document.fonts).filter(function (f) { return f.family.indexOf('Noto Sans Khmer') >= 0; })"
        ".map(function (f) { return f.status; })");
    ASSERT_TRUE(face.ok()) << face.error();
    EXPECT_EQ(*face, json::array({"loaded"}));
}

// The drawing code called directly inside the program's page (as `tembraPrintProbe`).
class DrawInProgram : public ::testing::Test {
protected:
    void SetUp() override {
        QFile probe(TEMBRA_PRINT_PROBE);
        ASSERT_TRUE(probe.open(QIODevice::ReadOnly)) << TEMBRA_PRINT_PROBE;
        program.start();
        ASSERT_TRUE(program.wait_page_ready()) << program.output();
        auto loaded = program.eval(probe.readAll().toStdString() + "\n;typeof tembraPrintProbe.drawDisplayList");
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        ASSERT_EQ(*loaded, json("function"));
    }
    ProgramHarness program{ProgramHarness::Env{{"API_URL", ""}}};
};

TEST_F(DrawInProgram, OneLetterIsOneLineBetweenTheMargins) {
    auto drawn = program.eval(
        "tembraPrintProbe.drawDisplayList([{kind: 'text', text: 'A'}]).then(function (pieces) {"
        "  var b = pieces[0], dots = 0; b.data.forEach(function (v) { while (v) { dots += v & 1; v >>= 1; } });"
        "  return {pieces: pieces.length, width: b.width, height: b.height, bytes: b.data.length,"
        "          base64: tembraPrintProbe.toBase64(b.data).length, dots: dots};"
        "})");
    ASSERT_TRUE(drawn.ok()) << drawn.error();
    EXPECT_EQ((*drawn)["pieces"], 1);
    EXPECT_EQ((*drawn)["width"], 576);
    EXPECT_EQ((*drawn)["height"], 52) << "8 + 36 + 8";
    EXPECT_EQ((*drawn)["bytes"], 72 * 52);
    EXPECT_EQ((*drawn)["base64"], 4992);
    EXPECT_GT((*drawn)["dots"].get<int>(), 50) << "the letter has ink";
}

// Pieces cut at any row, through the middle of a line or a rule, join into the dots of one canvas.
TEST_F(DrawInProgram, PiecesJoinIntoTheDotsOfOneCanvas) {
    auto compared = program.eval(R"JS((async function () {
      var list = [{kind: 'text', text: 'Receipt', size: 'large', bold: true, align: 'center'}];
      for (var i = 0; i < 12; i++) {
        list.push({kind: 'row', left: 'បាយឆា Fried Rice ' + i, right: '$4.50'});
        list.push({kind: 'rule', style: i % 2 ? 'dashed' : 'dotted'});
      }
      var whole = (await tembraPrintProbe.drawDisplayList(list))[0];
      var out = [];
      for (var height of [97, 40, 13]) {
        var pieces = await tembraPrintProbe.drawDisplayList(list, height);
        var rows = 0, differing = 0;
        for (var p of pieces) {
          for (var k = 0; k < p.data.length; ++k) if (p.data[k] !== whole.data[rows * 72 + k]) ++differing;
          rows += p.height;
        }
        out.push({pieces: pieces.length, rows: rows, differing: differing});
      }
      return {height: whole.height, cuts: out};
    })())JS");
    ASSERT_TRUE(compared.ok()) << compared.error();
    const int height = (*compared)["height"];
    EXPECT_EQ(height, 8 + 48 + 12 * (36 + 12) + 8);
    for (const auto& cut : (*compared)["cuts"]) {
        SCOPED_TRACE(cut.dump());
        EXPECT_GT(cut["pieces"].get<int>(), 1);
        EXPECT_EQ(cut["rows"], height);
        EXPECT_EQ(cut["differing"], 0);
    }
}

// The raster is read back through a video frame of the canvas; getImageData is the reference.
TEST_F(DrawInProgram, TheFastReadBackGivesTheDotsOfGetImageData) {
    // Text, dashed rules and two gradients across the threshold: black to white, and red to blue
    // (their luminances differ, so red and blue read in each other's place would show).
    auto compared = program.eval(R"JS((async function () {
      var canvas = document.createElement('canvas');
      canvas.width = 576; canvas.height = 300;
      var c = canvas.getContext('2d', {willReadFrequently: true});
      c.fillStyle = '#fff'; c.fillRect(0, 0, 576, 300);
      c.fillStyle = '#000'; c.textBaseline = 'top';
      c.font = 'bold 32px sans-serif'; c.fillText('Iced Latte x2   $7.00', 8, 8);
      c.font = '24px sans-serif'; c.fillText('with oat milk, no sugar', 24, 56);
      c.lineWidth = 2; c.setLineDash([8, 6]); c.beginPath(); c.moveTo(8, 100); c.lineTo(568, 100); c.stroke();
      var grey = c.createLinearGradient(0, 0, 576, 0);
      grey.addColorStop(0, '#000'); grey.addColorStop(1, '#fff');
      c.fillStyle = grey; c.fillRect(0, 120, 576, 60);
      var colour = c.createLinearGradient(0, 0, 576, 0);
      colour.addColorStop(0, '#f00'); colour.addColorStop(1, '#00f');
      c.fillStyle = colour; c.fillRect(0, 200, 576, 60);
      var frame = new VideoFrame(canvas, {timestamp: 0});
      var format = frame.format;
      frame.close();
      var fast = await tembraPrintProbe.readCanvas(canvas, c);
      var reference = tembraPrintProbe.toMonoBitmap(c.getImageData(0, 0, 576, 300).data, 576, 300);
      var differing = 0, dots = 0;
      for (var i = 0; i < reference.data.length; ++i) {
        if (fast.data[i] !== reference.data[i]) ++differing;
        for (var v = reference.data[i]; v; v >>= 1) dots += v & 1;
      }
      return {format: format, width: fast.width, height: fast.height, differing: differing, dots: dots};
    })())JS");
    ASSERT_TRUE(compared.ok()) << compared.error();
    EXPECT_TRUE((*compared)["format"] == "BGRA" || (*compared)["format"] == "RGBA" || (*compared)["format"] == "BGRX" ||
                (*compared)["format"] == "RGBX")
        << *compared << ": the engine gives no frame this program can read";
    EXPECT_EQ((*compared)["width"], 576);
    EXPECT_EQ((*compared)["height"], 300);
    EXPECT_GT((*compared)["dots"].get<int>(), 10000) << "the drawing has ink";
    EXPECT_EQ((*compared)["differing"], 0) << *compared;
}

TEST_F(RenderInProgram, AKhmerLineIsDrawnWithInk) {
    json receipt = receipt_test_payload();
    receipt["header"]["businessName"] = "សួស្តី";
    auto printed = print("receipt", receipt, "khmer-title");
    ASSERT_TRUE(printed);
    // The title line (a large line, 48 dots) holds the Khmer text only.
    EXPECT_GT(ink(printed->raster, 8, 56), 200u);
    EXPECT_EQ(printed->raster.height, 932u);
}

// Images are drawn up to 8192 pixels on a side and 48,000,000 in all; a larger one is left out
// with a warning that names its size. One that cannot be fetched takes no space either.
struct ImageRow {
    const char* name;
    std::function<std::string(const std::string& never)> logo;  // `never` answers no request
    std::uint64_t height;
    std::string warning;
};

// The rows share one program: each prints its receipt and takes the warnings it caused.
class ImagesInProgram : public ::testing::TestWithParam<ImageRow> {
protected:
    static void SetUpTestSuite() {
        shared_ = std::make_unique<ProgramAtARawQueue>();
        silent_ = std::make_unique<CaptureListener>();
    }
    static void TearDownTestSuite() {
        shared_.reset();
        silent_.reset();
    }
    void SetUp() override {
        if (!started_.has_value()) {
            started_ = false;
            shared_->start();
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(shared_->program_.eval(kCaptureWarnings).ok());
            started_ = true;
        }
        ASSERT_TRUE(*started_) << "the shared program did not start";
        // Warnings a failed row left behind are not the next row's.
        ASSERT_TRUE(shared_->program_.eval("window.capturedWarnings.splice(0)").ok());
    }

    static inline std::unique_ptr<ProgramAtARawQueue> shared_;
    // A server that accepts the connection and never answers: the receipt waits for the image's
    // limit at most, then prints without it.
    static inline std::unique_ptr<CaptureListener> silent_;
    static inline std::optional<bool> started_;
};

TEST_P(ImagesInProgram, ThatCannotBeShownTakeNoSpace) {
    const ImageRow& c = GetParam();
    ProgramHarness& program = shared_->program_;
    json receipt = receipt_test_payload();
    receipt["header"]["logoUrl"] = c.logo("http://127.0.0.1:" + std::to_string(silent_->port()) + "/logo.png");
    QElapsedTimer timer;
    timer.start();
    auto printed = shared_->print("receipt", receipt, c.name);
    std::cout << c.name << ": printed after " << timer.elapsed() << " ms\n";
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->raster.height, c.height);
    if (c.height > 932) {
        // A black square of 96 dots at (240, 8).
        EXPECT_EQ(ink(printed->raster, 8, 8 + 96, 240, 240 + 96), 96u * 96u);
        EXPECT_EQ(ink(printed->raster, 8, 8 + 102), 96u * 96u);
    }
    auto warnings = program.eval("window.capturedWarnings.splice(0)");
    ASSERT_TRUE(warnings.ok()) << warnings.error();
    if (c.warning.empty()) {
        EXPECT_EQ(*warnings, json::array());
    } else {
        ASSERT_EQ(warnings->size(), 1u) << *warnings;
        EXPECT_EQ((*warnings)[0], c.warning +
                                      ": images are drawn up to 8192 pixels on a side and 48000000 "
                                      "pixels in all");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ImagesInProgram,
    ::testing::Values(
        ImageRow{"LogoNeverAnswers", [](const std::string& never) { return never; }, 932, ""},
        ImageRow{"LogoFailsAtOnce", [](const std::string&) { return std::string("http://127.0.0.1:1/logo.png"); }, 932,
                 ""},
        ImageRow{"LogoTooWide", [](const std::string&) { return png_data_url(8193, 1); }, 932,
                 "Image of 8193 x 1 pixels left out"},
        ImageRow{"LogoTooTall", [](const std::string&) { return png_data_url(1, 8193); }, 932,
                 "Image of 1 x 8193 pixels left out"},
        ImageRow{"LogoOfTooManyPixels", [](const std::string&) { return png_data_url(8192, 5860); }, 932,
                 "Image of 8192 x 5860 pixels left out"},
        ImageRow{"LogoShown", [](const std::string&) { return png_data_url(8192, 16); }, 932 + 96 + 6, ""},
        ImageRow{"LogoOfTheMostPixels", [](const std::string&) { return png_data_url(8000, 6000); }, 932 + 96 + 6, ""}),
    RowName{});

TEST_F(RenderInProgram, ALogoOfFullResolutionIsScaledIntoItsBox) {
    // 4534 x 4534 pixels, its top left quarter black: drawn into the 96 x 96 box at (240, 8), the
    // quarter is the box's top left 48 x 48 dots.
    json receipt = receipt_test_payload();
    receipt["header"]["logoUrl"] = png_data_url(4534, 4534, QRect(0, 0, 2267, 2267));
    ASSERT_TRUE(program_.eval(kCaptureWarnings).ok());
    auto printed = print("receipt", receipt, "logo-4534");
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->raster.height, 932u + 96 + 6);
    const auto quarter = ink(printed->raster, 8, 8 + 48, 240, 240 + 48);
    EXPECT_GE(quarter, 47u * 47u);
    // At most the dots of one filtered edge beside the quarter, and nothing outside the box.
    EXPECT_LE(ink(printed->raster, 8, 8 + 96, 240, 240 + 96) - quarter, 2u * 48u + 1u);
    EXPECT_EQ(ink(printed->raster, 8, 8 + 102), ink(printed->raster, 8, 8 + 96, 240, 240 + 96));
    EXPECT_GT(ink(printed->raster, 8 + 102, 8 + 102 + 48), 200u) << "the business name below the logo";
    auto warnings = program_.eval("window.capturedWarnings");
    ASSERT_TRUE(warnings.ok()) << warnings.error();
    EXPECT_EQ(*warnings, json::array());
}

TEST_F(RenderInProgram, JobsWithoutARasterFailWithTheRenderersText) {
    json bill = json::parse(R"J({"organizationId": "o", "orderId": "x", "targetPrinters": [],
      "orderInfo": {"orderNumber": "7", "orderType": "takeaway", "createdAt": "2026-12-16T09:30:00Z"},
      "items": [], "subtotal": 1, "total": 1})J");
    json invalid_bill = bill;
    invalid_bill.erase("total");
    json tall = receipt_test_payload();
    tall["items"] = json::array();
    for (int i = 0; i < 7800; ++i) tall["items"].push_back(receipt_test_payload()["items"][1]);
    for (auto& item : tall["items"]) item.erase("notes");

    auto rejected = [&](const std::string& type, const json& payload) {
        json answer = test_print(type, payload);
        EXPECT_EQ(answer.value("ok", true), false) << answer;
        return answer.value("value", json()).is_string() ? answer["value"].get<std::string>() : answer.dump();
    };
    EXPECT_EQ(rejected("bill", bill), "Render returned no data");
    EXPECT_EQ(rejected("menu", bill), "Unknown print event type: menu");
    EXPECT_EQ(rejected("constructor", bill), "Unknown print event type: constructor");
    const std::string invalid = rejected("bill", invalid_bill);
    EXPECT_EQ(invalid.rfind("Invalid bill payload: [", 0), 0u) << invalid;
    EXPECT_NE(invalid.find("\"total\""), std::string::npos) << invalid;
    // 7800 items of 84 dots each beyond the 692 of the rest: taller than the 20 canvases of
    // 32767 rows that one ticket may take. Laying out stops at the item that passes them.
    const std::string too_tall = rejected("receipt", tall);
    const std::string most = "; the most that can be drawn is 655340";
    EXPECT_EQ(too_tall.rfind("Document is at least ", 0), 0u) << too_tall;
    ASSERT_GT(too_tall.size(), most.size()) << too_tall;
    EXPECT_EQ(too_tall.substr(too_tall.size() - most.size()), most) << too_tall;
    EXPECT_EQ(printer_.pending(), 0u) << "nothing was printed";
}

TEST_F(RenderInProgram, AReceiptTallerThanACanvasPrintsInPiecesAsOneTicket) {
    // 800 items of 84 dots each and the 692 of the rest: three canvases of at most 32767 rows.
    json tall = receipt_test_payload();
    tall["items"] = json::array();
    for (int i = 0; i < 800; ++i) tall["items"].push_back(receipt_test_payload()["items"][1]);
    for (auto& item : tall["items"]) item.erase("notes");
    auto printed = print("receipt", tall, "receipt-800-items");
    ASSERT_TRUE(printed);
    EXPECT_EQ(printer_.pending(), 0u) << "one job";
    const RasterBitmap& raster = printed->raster;
    ASSERT_EQ(raster.height, 692u + 800u * 84u);
    EXPECT_GT(ink(raster, raster.height - 200, raster.height), 0u) << "the totals at the foot";
    // The items repeat every 84 rows: the rows where one canvas ends and the next begins are the
    // rows of an item a hundred items further up, dot for dot.
    auto row = [&](std::size_t r) { return raster.data.substr(r * 72, 72); };
    for (std::size_t seam : {std::size_t{32767}, std::size_t{2 * 32767}}) {
        std::size_t differing = 0, inked = 0;
        for (std::size_t r = seam - 100; r < seam + 100; ++r) {
            if (row(r) != row(r - 8400)) ++differing;
            inked += ink(raster, r, r + 1);
        }
        EXPECT_EQ(differing, 0u) << "at row " << seam;
        EXPECT_GT(inked, 0u) << "at row " << seam;
    }
}

TEST_F(RenderInProgram, TheProgramReloadsThePageWhenItsRendererEnds) {
    auto crashed = program_.devtools("Page.crash", json::object(), 5s);
    (void)crashed;  // the renderer usually ends before it can answer
    ASSERT_TRUE(
        spin_until([&] { return program_.output().find("The page's renderer process") != std::string::npos; }, 30s))
        << program_.output();
    EXPECT_NE(program_.output().find("reloading the page"), std::string::npos) << program_.output();
    ASSERT_TRUE(program_.wait_page_ready()) << program_.output();
    auto printed = print("ticket", ticket_test_payload(), "ticket-after-reload");
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->raster.height, 540u);
}

// The process id of the page's renderer. The engine forks its renderers from a zygote process
// of its own, and a forked renderer keeps the zygote's command line: the renderer is the one
// process of the program's tree whose parent is a zygote.
std::optional<long> renderer_pid(long program_pid) {
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    auto parent_of = [&](long pid) -> long {
        std::string text = read("/proc/" + std::to_string(pid) + "/stat");
        auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        return ppid;
    };
    auto is_zygote = [&](long pid) {
        return read("/proc/" + std::to_string(pid) + "/cmdline").find("--type=zygote") != std::string::npos;
    };
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = std::stol(name);
        const long parent = parent_of(pid);
        if (!is_zygote(parent) || parent_of(parent) != program_pid) continue;
        found.push_back(pid);
    }
    if (found.size() != 1) return std::nullopt;
    return found[0];
}

// The renderer is killed again and again, as many times as fit in the test's budget: every page
// that comes back has its bridge, and a ticket prints after every tenth kill and after the last
// (a ticket is drawn only once the page has said it listens).
TEST_F(RenderInProgram, EveryPageAfterItsRendererWasKilledHasItsBridgeAndPrints) {
    constexpr auto kBudget = 20s;
    constexpr int kMostKills = 60;
    auto killed_lines = [&] {
        const std::string out = program_.output();
        std::size_t n = 0;
        for (auto at = out.find("The page's renderer process was killed"); at != std::string::npos;
             at = out.find("The page's renderer process was killed", at + 1)) {
            ++n;
        }
        return n;
    };
    QElapsedTimer elapsed;
    elapsed.start();
    int kills = 0;
    while (kills < kMostKills && elapsed.elapsed() < std::chrono::milliseconds(kBudget).count()) {
        SCOPED_TRACE("kill " + std::to_string(kills + 1));
        ASSERT_TRUE(program_.eval("window.killedPage = true").ok());
        const std::size_t before = killed_lines();
        auto pid = renderer_pid(program_.process().processId());
        ASSERT_TRUE(pid);
        ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
        ++kills;
        ASSERT_TRUE(spin_until([&] { return killed_lines() > before; }, 30s)) << program_.output();
        json page;
        ASSERT_TRUE(spin_until(
            [&] {
                auto seen = program_.eval(
                    "({killed: !!window.killedPage, state: document.readyState,"
                    " bridge: typeof window.__TEMBRA_IPC__})",
                    5s);
                if (seen.ok()) page = *seen;
                return seen.ok() && page["killed"] == false && page["state"] == "complete" &&
                       page["bridge"] == "object";
            },
            30s))
            << "the page came back without its bridge: " << page.dump();
        if (kills % 10 == 0) {
            auto printed = print("ticket", ticket_test_payload(), "ticket-after-kill");
            ASSERT_TRUE(printed);
            EXPECT_EQ(printed->raster.height, 540u);
        }
    }
    std::cout << kills << " kills\n";
    EXPECT_GE(kills, 2);
    auto printed = print("ticket", ticket_test_payload(), "ticket-after-kill");
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->raster.height, 540u);
}

// Print events through the signed-in program whose page loses the tickets it is drawing.
class RenderRequestsInProgram : public ::testing::Test {
protected:
    RenderRequestsInProgram() : shop(*(own_ = std::make_unique<SignedInProgram>())) {}
    // On a program that several tests share.
    explicit RenderRequestsInProgram(SignedInProgram& shared) : shop(shared) {}

    json receipt(const std::string& order, const std::string& logo = "") {
        json data = receipt_test_payload();
        data["organizationId"] = SignedInProgram::kOrganization;
        data["orderId"] = order;
        data["targetPrinters"] = shop.kitchen_targets();
        if (!logo.empty()) data["header"]["logoUrl"] = logo;
        return data;
    }

    // Takes `count` jobs from the queue: each a receipt without a logo.
    void expect_printed(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto bytes = shop.kitchen.next_job(60s);
            ASSERT_TRUE(bytes) << "job " << i << "\n" << shop.cups->error_log() << shop.program.output();
            auto printed = decode_printed_raster(*bytes);
            ASSERT_TRUE(printed);
            EXPECT_EQ(printed->raster.height, 932u);
        }
    }

    // Every order was reported received, printing and completed, once each, after the first
    // `earlier` reports.
    void expect_completed(const std::vector<std::string>& orders, std::size_t earlier = 0) {
        ASSERT_TRUE(shop.printers.wait_reports(SignedInProgram::kOrganization, earlier + 3 * orders.size(), 60s))
            << shop.program.output();
        auto reports = shop.printers.reports(SignedInProgram::kOrganization);
        reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(earlier));
        std::vector<std::string> expected;
        for (const auto& order : orders) {
            expected.push_back(report_body(shop.device_id, order, "", "received"));
            expected.push_back(report_body(shop.device_id, order, "Kitchen", "printing"));
            expected.push_back(report_body(shop.device_id, order, "Kitchen", "completed"));
        }
        std::sort(reports.begin(), reports.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(reports, expected);
        EXPECT_EQ(shop.kitchen.pending(), 0u) << "nothing was printed twice";
    }

    std::unique_ptr<SignedInProgram> own_;
    SignedInProgram& shop;
};

// How the page goes away while it draws.
struct PageLossRow {
    const char* name;
    void (*fault)(SignedInProgram& shop);
};

// The rows share one signed-in program: each sends its tickets to the page that came back from
// the row before.
class TicketsInFlight : public RenderRequestsInProgram, public ::testing::WithParamInterface<PageLossRow> {
protected:
    TicketsInFlight() : RenderRequestsInProgram(*shared_) {}
    static void SetUpTestSuite() { shared_ = std::make_unique<SignedInProgram>(); }
    static void TearDownTestSuite() { shared_.reset(); }
    void SetUp() override {
        if (!started_.has_value()) {
            auto started = shop.start();
            started_ = started.ok();
            ASSERT_TRUE(started.ok()) << started.error();
        }
        ASSERT_TRUE(*started_) << "the shared program did not start";
    }

    static inline std::unique_ptr<SignedInProgram> shared_;
    static inline std::optional<bool> started_;
    static inline int next_ = 0;  // the number of the last order sent
};

TEST_P(TicketsInFlight, WhenThePageGoesAwayAllPrint) {
    const PageLossRow& c = GetParam();
    // A logo that never comes holds each ticket in the page for the image's limit.
    CaptureListener silent;
    const std::string logo = "http://127.0.0.1:" + std::to_string(silent.port()) + "/logo.png?order=";
    const std::size_t earlier = shop.printers.reports(SignedInProgram::kOrganization).size();
    auto seen = shop.program.eval(
        "window.renderRequests = 0; window.__TEMBRA_IPC__.listen('printRender', function () {"
        "  window.renderRequests++; }).then(function () { return true; })");
    ASSERT_TRUE(seen.ok()) << seen.error();
    std::vector<std::string> orders;
    for (int i = 0; i < 10; ++i) {
        orders.push_back("o-" + std::to_string(++next_));
        shop.publish("e-" + std::to_string(next_), "print.receipt", receipt(orders.back(), logo + orders.back()));
    }
    // The page holds as many as the program draws at once (eight); the others wait their turn.
    ASSERT_TRUE(spin_until(
        [&] {
            auto n = shop.program.eval("window.renderRequests");
            return n.ok() && n->is_number() && n->get<int>() >= 8;
        },
        30s))
        << shop.program.output();
    EXPECT_EQ(shop.kitchen.pending(), 0u) << "still drawing";
    c.fault(shop);
    ASSERT_TRUE(shop.program.wait_page_ready()) << shop.program.output();
    expect_printed(10);
    expect_completed(orders, earlier);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TicketsInFlight,
    ::testing::Values(PageLossRow{"ThePageReloads",
                                  [](SignedInProgram& shop) {
                                      ASSERT_TRUE(shop.program.devtools("Page.reload", json::object()).ok());
                                  }},
                      PageLossRow{"ItsRendererIsKilled",
                                  [](SignedInProgram& shop) {
                                      auto pid = renderer_pid(shop.program.process().processId());
                                      ASSERT_TRUE(pid);
                                      ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
                                      ASSERT_TRUE(spin_until(
                                          [&] {
                                              return shop.program.output().find(
                                                         "The page's renderer process was killed") != std::string::npos;
                                          },
                                          30s))
                                          << shop.program.output();
                                  }}),
    RowName{});

// A ticket that takes the page's process down whenever it is painted (staged: its renderer is
// killed while it paints the ticket's canvases, the one document here that is taller than a
// canvas) fails after the second loss; the ten tickets with it all print.
TEST_F(RenderRequestsInProgram, ATicketThatTakesThePageDownTwiceFailsAndTheOthersPrint) {
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    // Counts the canvases of a full canvas's height the page paints on; on a new page as soon as
    // it listens, while the ticket still waits for its logo.
    auto count_tall_canvases = [&] {
        ASSERT_TRUE(shop.program
                        .eval("window.tallCanvases = 0; (function () {"
                              "  var get = HTMLCanvasElement.prototype.getContext;"
                              "  HTMLCanvasElement.prototype.getContext = function () {"
                              "    if (this.height >= 32767) window.tallCanvases++;"
                              "    return get.apply(this, arguments); };"
                              "})(); true")
                        .ok());
    };
    auto kill_while_painting_the_tall_one = [&](const std::string& loss) {
        count_tall_canvases();
        ASSERT_TRUE(spin_until(
            [&] {
                auto n = shop.program.eval("window.tallCanvases");
                return n.ok() && n->is_number() && n->get<int>() >= 1;
            },
            60s))
            << shop.program.output();
        auto pid = renderer_pid(shop.program.process().processId());
        ASSERT_TRUE(pid);
        ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
        ASSERT_TRUE(spin_until([&] { return shop.program.output().find(loss) != std::string::npos; }, 30s))
            << shop.program.output();
        ASSERT_TRUE(shop.program.wait_page_ready()) << shop.program.output();
    };

    // Five canvases of items, and a logo that never comes (each page waits its image limit).
    CaptureListener silent;
    json poison = receipt("o-poison", "http://127.0.0.1:" + std::to_string(silent.port()) + "/logo.png");
    poison["items"] = json::array();
    for (int i = 0; i < 1600; ++i) poison["items"].push_back(receipt_test_payload()["items"][1]);
    for (auto& item : poison["items"]) item.erase("notes");
    shop.publish("e-poison", "print.receipt", poison);
    std::vector<std::string> orders;
    for (int i = 0; i < 10; ++i) {
        orders.push_back("o-" + std::to_string(i));
        shop.publish("e-" + std::to_string(i), "print.receipt", receipt(orders.back()));
    }
    kill_while_painting_the_tall_one("; the next page draws it again");
    kill_while_painting_the_tall_one("; it is not sent again");

    expect_printed(10);
    ASSERT_TRUE(shop.printers.wait_reports(SignedInProgram::kOrganization, 3 * 11, 60s)) << shop.program.output();
    auto reports = shop.printers.reports(SignedInProgram::kOrganization);
    std::vector<std::string> expected = {
        report_body(shop.device_id, "o-poison", "", "received"),
        report_body(shop.device_id, "o-poison", "Kitchen", "printing"),
        report_body(shop.device_id, "o-poison", "Kitchen", "failed", "The page could not draw this ticket"),
    };
    for (const auto& order : orders) {
        expected.push_back(report_body(shop.device_id, order, "", "received"));
        expected.push_back(report_body(shop.device_id, order, "Kitchen", "printing"));
        expected.push_back(report_body(shop.device_id, order, "Kitchen", "completed"));
    }
    std::sort(reports.begin(), reports.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(shop.kitchen.pending(), 0u) << "nothing else was printed";
}

TEST_F(RenderRequestsInProgram, EventsWaitingAtAStartWithAStoredSessionAllPrint) {
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    shop.program.stop();

    // The program comes back signed in and opens the stream at once, before its page listens:
    // three events are waiting there.
    shop.program.start();
    std::shared_ptr<FakeStream> stream;
    for (int i = 0; i < 5 && !stream; ++i) {
        auto next = shop.realtime.next_connection(30s);
        if (!next) break;
        auto channel = next->request().params.find("channel");
        if (channel != next->request().params.end() && channel->second == "organization:org-1:printer") stream = next;
    }
    ASSERT_TRUE(stream) << shop.program.output();
    shop.stream = stream;
    const std::vector<std::string> orders = {"o-1", "o-2", "o-3"};
    for (std::size_t i = 0; i < orders.size(); ++i)
        shop.publish("e-" + std::to_string(i), "print.receipt", receipt(orders[i]));
    expect_printed(3);
    expect_completed(orders);
}

}  // namespace
}  // namespace tembra::testing
