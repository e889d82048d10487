// The render broker on its own: requests wait for a page that listens and go out in the order
// they were asked for, a page that goes away hands them to the next one, the request a page
// went away painting twice fails, and the pieces of a raster are kept until every one is in.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jobs/render.h"
#include "jobs/render_broker.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using testing::LogCapture;
using RenderSlot = RenderBroker::RenderSlot;

// The page as the broker sees it: the `printRender` payloads sent to it, in order.
struct Page {
    std::vector<json> sent;
    RenderBroker::Send sender() {
        return [this](const json& request) { sent.push_back(request); };
    }
};

// Ids that sort against the order they are asked in, so that the order sent is the asking's.
std::string job_id(std::size_t n) { return "job-" + std::string(1, static_cast<char>('z' - n)); }

std::shared_ptr<RenderSlot> ask(RenderBroker& broker, std::size_t n) {
    auto slot = std::make_shared<RenderSlot>();
    json request = json::object();
    request["jobId"] = job_id(n);
    request["event"] = "receipt";
    request["data"] = json{{"n", n}};
    broker.insert_pending_render(job_id(n), slot, std::move(request));
    return slot;
}

// The page's answer: a failure with its text, as the command hands it on.
void answer(RenderBroker& broker, const json& request) {
    deliver_render_result(
        broker, RenderFailed{request.at("jobId").get<std::string>(), "answered " + request.at("data").dump()});
}

// What a request was woken with: nothing yet, cancelled, the failure's text, or the pieces.
std::string outcome(RenderSlot& slot) {
    auto taken = slot.take();
    if (!taken) return "<waiting>";
    if (!*taken) return "<cancelled>";
    if (auto* failed = std::get_if<RenderFailed>(&**taken)) return failed->error;
    return "<" + std::to_string(std::get<std::vector<RenderRaster>>(**taken).size()) + " pieces>";
}

// Requests asked for while no page listens go out once one says it does, in the order they were
// asked for; a page that goes away before it answers is replaced by one that gets them all again.
TEST(RenderBroker, RequestsWaitForAListeningPageAndGoAgainToTheNextOne) {
    Page page;
    RenderBroker broker(page.sender());
    constexpr std::size_t kRequests = 3;
    std::vector<std::shared_ptr<RenderSlot>> waiters;
    for (std::size_t n = 0; n < kRequests; ++n) waiters.push_back(ask(broker, n));
    EXPECT_TRUE(page.sent.empty()) << "no page listens";

    // The first page takes them and goes away unanswering.
    broker.set_renderer_ready();
    const auto first = page.sent;
    ASSERT_EQ(first.size(), kRequests);
    for (std::size_t n = 0; n < kRequests; ++n) EXPECT_EQ(first[n].at("data").at("n"), n);
    broker.set_renderer_gone();
    EXPECT_FALSE(broker.renderer_ready());

    // The next page answers each of them.
    broker.set_renderer_ready();
    const auto all = page.sent;
    ASSERT_EQ(all.size(), 2 * kRequests);
    for (std::size_t n = 0; n < kRequests; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(all[kRequests + n], first[n]) << "the same request, under the same job id";
        answer(broker, all[kRequests + n]);
        EXPECT_EQ(outcome(*waiters[n]), "answered {\"n\":" + std::to_string(n) + "}");
    }
    // A request while the page listens goes out at once.
    auto late = ask(broker, kRequests);
    ASSERT_EQ(page.sent.size(), 2 * kRequests + 1);
    answer(broker, page.sent.back());
    EXPECT_EQ(outcome(*late), "answered {\"n\":" + std::to_string(kRequests) + "}");
}

// The request the page was painting when it went away twice fails and goes to no page again;
// the requests it held without painting them go on to the next page, however often it goes.
TEST(RenderBroker, ARequestThePageWentAwayPaintingTwiceFailsAndTheOthersGoOn) {
    Page page;
    RenderBroker broker(page.sender());
    broker.set_renderer_ready();
    LogCapture logs;
    constexpr std::size_t kRequests = 3;  // request 0 takes the page down whenever it is painted
    std::vector<std::shared_ptr<RenderSlot>> waiters;
    for (std::size_t n = 0; n < kRequests; ++n) waiters.push_back(ask(broker, n));
    const std::string poison_id = job_id(0);
    ASSERT_EQ(page.sent.size(), kRequests);

    // The first page paints it and goes down; the same loss seen again (the reload that follows
    // the crash) counts once, and a page that is gone tells nothing.
    broker.set_render_drawing(poison_id);
    broker.set_renderer_gone();
    broker.set_renderer_gone();
    broker.set_render_drawing(poison_id);
    broker.set_renderer_gone();
    EXPECT_TRUE(logs.contains("[print-jobs] The page went away while drawing render request " + poison_id +
                              "; the next page draws it again"));
    for (const auto& slot : waiters) EXPECT_EQ(outcome(*slot), "<waiting>") << "one loss while painting it";

    // The second page gets all three again, paints it and goes down too.
    broker.set_renderer_ready();
    ASSERT_EQ(page.sent.size(), 2 * kRequests);
    broker.set_render_drawing(poison_id);
    broker.set_renderer_gone();
    EXPECT_EQ(outcome(*waiters[0]), kPageCouldNotDraw);
    EXPECT_TRUE(logs.contains("[print-jobs] The page went away 2 times while drawing render request " + poison_id +
                              "; it is not sent again"));

    // The third page gets only the others, and answers them.
    broker.set_renderer_ready();
    ASSERT_EQ(page.sent.size(), 3 * kRequests - 1);
    for (std::size_t n = 1; n < kRequests; ++n) {
        SCOPED_TRACE(n);
        const json& request = page.sent[2 * kRequests + n - 1];
        EXPECT_EQ(request.at("data").at("n"), n);
        answer(broker, request);
        EXPECT_EQ(outcome(*waiters[n]), "answered {\"n\":" + std::to_string(n) + "}");
    }
}

// Pieces are kept by index until every one is in; a piece that counts differently starts the
// collection again, and a piece of a job nobody waits for is not known.
TEST(RenderBroker, PiecesAreKeptUntilEveryOneOfOneDrawingIsIn) {
    Page page;
    RenderBroker broker(page.sender());
    auto slot = ask(broker, 0);
    auto piece = [](std::uint64_t index, std::uint64_t count) {
        return RenderRaster{job_id(0), "AA==", 8, index + 1, index, count};
    };

    auto outcome_of = broker.add_render_piece(piece(1, 3));
    EXPECT_TRUE(outcome_of.known);
    EXPECT_FALSE(outcome_of.slot);
    // Another drawing of two pieces: the piece of three is dropped.
    EXPECT_FALSE(broker.add_render_piece(piece(0, 2)).slot);
    outcome_of = broker.add_render_piece(piece(1, 2));
    ASSERT_TRUE(outcome_of.slot);
    EXPECT_EQ(outcome_of.slot, slot);
    ASSERT_EQ(outcome_of.pieces.size(), 2u);
    EXPECT_EQ(outcome_of.pieces[0].height, 1u);
    EXPECT_EQ(outcome_of.pieces[1].height, 2u);

    // The entry is gone with its last piece.
    EXPECT_FALSE(broker.add_render_piece(piece(0, 2)).known);
    EXPECT_FALSE(broker.take_pending_render(job_id(0)));
}

// A request registered again under its id closes the first one's slot unanswered.
TEST(RenderBroker, ARequestAskedAgainUnderItsIdCancelsTheFirst) {
    Page page;
    RenderBroker broker(page.sender());
    auto first = ask(broker, 0);
    auto second = ask(broker, 0);
    EXPECT_EQ(outcome(*first), "<cancelled>");
    EXPECT_EQ(outcome(*second), "<waiting>");
    EXPECT_EQ(broker.take_pending_render(job_id(0)), second);
}

}  // namespace
}  // namespace tembra
