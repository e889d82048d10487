#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "program/print_program.h"
#include "program/printed_raster.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

// Texts of print events as a service writes them, through the real program and its page.
class TextInProgram : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = shop.start();
        ASSERT_TRUE(started.ok()) << started.error();
    }

    // The event's data as JSON text: `data` with the organization, the order and the kitchen.
    std::string event_text(json data, const std::string& order) {
        data["organizationId"] = SignedInProgram::kOrganization;
        data["orderId"] = order;
        data["targetPrinters"] = shop.kitchen_targets();
        return data.dump();
    }

    void publish_text(const std::string& id, const std::string& event, const std::string& data_text) {
        shop.stream->send(sse_event(user_event_json(id, event, "organization:org-1:printer", data_text)));
    }

    // The next job at the kitchen queue, read back and kept as printed/NAME.png.
    std::optional<RasterBitmap> next_printed(const std::string& name) {
        auto bytes = shop.kitchen.next_job(60s);
        EXPECT_TRUE(bytes) << shop.cups->error_log() << shop.program.output();
        if (!bytes) return std::nullopt;
        auto printed = decode_printed_raster(*bytes);
        EXPECT_TRUE(printed) << "the queue received something else than one ESC/POS raster";
        if (!printed) return std::nullopt;
        write_raster_png(printed->raster, name);
        return printed->raster;
    }

    // The reports of `orders` once each has its three: received, printing and completed.
    void expect_completed(const std::vector<std::string>& orders) {
        ASSERT_TRUE(shop.printers.wait_reports(SignedInProgram::kOrganization, 3 * orders.size(), 60s))
            << shop.program.output();
        std::vector<std::string> expected;
        for (const auto& order : orders) {
            expected.push_back(report_body(shop.device_id, order, "", "received"));
            expected.push_back(report_body(shop.device_id, order, "Kitchen", "printing"));
            expected.push_back(report_body(shop.device_id, order, "Kitchen", "completed"));
        }
        auto reports = shop.printers.reports(SignedInProgram::kOrganization);
        std::sort(reports.begin(), reports.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(reports, expected) << shop.program.output();
    }

    SignedInProgram shop;
};

// A name cut inside an emoji (the high half of a pair, escaped as JSON.stringify writes it) and a
// note that begins with a lone low half print as the same receipt with U+FFFD in their places.
TEST_F(TextInProgram, ALoneSurrogateEscapePrintsAsTheReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    auto receipt = [&](const std::string& name, const std::string& note, const std::string& order) {
        json data = receipt_test_payload();
        data["items"][0]["name"] = name;
        data["items"][0]["notes"] = note;
        return event_text(data, order);
    };
    // The escapes are written into the text by hand: a JSON writer would not write them.
    std::string lone = receipt("Bubble tea HIGH", "LOW less sugar", "o-lone");
    lone.replace(lone.find("HIGH"), 4, "\\ud83e");
    lone.replace(lone.find("LOW"), 3, "\\uDC00");

    std::map<std::string, RasterBitmap> printed;
    const std::vector<std::pair<std::string, std::string>> events = {
        {"o-lone", lone},
        {"o-replaced", receipt("Bubble tea " + fffd, fffd + " less sugar", "o-replaced")},
        {"o-plain", receipt("Bubble tea ", " less sugar", "o-plain")},
    };
    for (const auto& [order, text] : events) {
        publish_text("e-" + order, "print.receipt", text);
        auto raster = next_printed("text-" + order);
        ASSERT_TRUE(raster) << order;
        printed[order] = *raster;
    }
    EXPECT_EQ(printed["o-lone"].height, printed["o-replaced"].height);
    EXPECT_TRUE(printed["o-lone"].data == printed["o-replaced"].data) << "the lone halves print as U+FFFD";
    EXPECT_FALSE(printed["o-plain"].data == printed["o-replaced"].data) << "U+FFFD has ink of its own";
    expect_completed({"o-lone", "o-replaced", "o-plain"});
}

// A receipt whose item name is a letter with 50,000 combining marks and whose note is one Khmer
// word of 100 KB, then a normal ticket: the receipt ends by itself (printed, its texts cut), and
// the ticket behind it prints without waiting for the renderer's limit.
TEST_F(TextInProgram, AnEndlessWordNeitherHoldsTheTicketBehindItNorFails) {
    json receipt = receipt_test_payload();
    std::string marks = "a";
    for (int i = 0; i < 50'000; ++i) marks += "\xCC\x81";  // U+0301
    std::string khmer;
    while (khmer.size() < 100'000)
        khmer += "\xE1\x9E\x9F\xE1\x9F\x92\xE1\x9E\x8F\xE1\x9E\xB8";  // one subscript cluster
    receipt["items"][0]["name"] = marks;
    receipt["items"][1]["notes"] = khmer;
    publish_text("e-long", "print.receipt", event_text(receipt, "o-long"));
    publish_text("e-next", "print.ticket", event_text(ticket_test_payload(), "o-next"));

    std::vector<std::uint64_t> heights;
    for (const char* name : {"endless-first-job", "endless-second-job"}) {
        auto raster = next_printed(name);
        ASSERT_TRUE(raster);
        heights.push_back(raster->height);
    }
    std::sort(heights.begin(), heights.end());
    EXPECT_EQ(heights[0], 540u) << "the ticket, as it prints alone";
    EXPECT_GT(heights[1], 932u) << "the receipt, with more lines than its test print for its cut note";
    expect_completed({"o-long", "o-next"});
}

}  // namespace
}  // namespace tembra::testing
