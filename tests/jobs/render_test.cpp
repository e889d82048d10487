// Render requests: the request the UI gets, the answers it can give (read by the command), the
// time limit, late and repeated answers, and the raster checks that come before any printer.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "jobs/render.h"
#include "jobs/targets.h"
#include "printing/raster.h"
#include "pipeline_fixture.h"
#include "support/row_name.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PipelineFixture;

// One row of the reading table: the JSON text of a page's answer and how it must be read. A set
// `raster` means it reads as a RenderRaster, a set `failed` means a RenderFailed, and both empty
// means the reader must refuse it.
struct ResultRow {
    const char* name;
    const char* text;
    std::optional<std::string> raster;  // "jobId width height" when read as a raster
    std::optional<std::string> failed;  // "jobId: error" when read as a failure
};

class RenderResultReading : public ::testing::TestWithParam<ResultRow> {};

// The raster form is tried before the failure form, so an object that carries both a raster and an
// `error` reads as a raster (row RasterWithAnError).
TEST_P(RenderResultReading, RasterFirstThenFailed) {
    const ResultRow& c = GetParam();
    auto value = parse_json_document(c.text);
    ASSERT_TRUE(value.ok());
    auto read = read_render_result(*value);
    // A row that expects neither form must fail with the reader's exact untagged-enum message, not
    // just any error.
    if (!c.raster && !c.failed) {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), "data did not match any variant of untagged enum RenderResult");
        return;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    if (c.raster) {
        // get_if yields null when the variant holds the other alternative, so the ASSERT catches a
        // row read as the wrong form.
        auto* r = std::get_if<RenderRaster>(&*read);
        ASSERT_TRUE(r);
        std::string read_as = r->job_id + " " + std::to_string(r->width) + " " + std::to_string(r->height);
        // The suffix is added only when `pieces` is not 1. Rows with no piece fields expect plain
        // "a 8 1", so the reader must treat a missing count as 1, and "piece 0 of 1" reads the
        // same as no pieces.
        if (r->pieces != 1) read_as += " piece " + std::to_string(r->piece) + " of " + std::to_string(r->pieces);
        EXPECT_EQ(read_as, *c.raster);
    } else {
        auto* f = std::get_if<RenderFailed>(&*read);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->job_id + ": " + f->error, *c.failed);
    }
}

// The refused rows cover a `piece` without `pieces`, a negative piece, a repeated `pieces` key, a
// fractional, negative or textual width, a numeric or repeated jobId, and a bare string. The
// largest 64-bit unsigned width with height 0 is still read, so the reader does no size checks. A
// width of 576.0 fails the raster form and falls to the failure form only when an `error` is
// present.
INSTANTIATE_TEST_SUITE_P(
    Rows, RenderResultReading,
    ::testing::Values(
        ResultRow{"Raster", R"({"jobId":"a","bitmapBase64":"AA==","width":8,"height":1})", "a 8 1", std::nullopt},
        ResultRow{"RasterAsAnArray", R"(["a","AA==",8,1])", "a 8 1", std::nullopt},
        ResultRow{"RasterWithAnError", R"({"jobId":"a","bitmapBase64":"AA==","width":8,"height":1,"error":"x"})",
                  "a 8 1", std::nullopt},
        // One piece of several names its place and the count; both, as non-negative integers.
        ResultRow{"PieceOfSeveral", R"({"jobId":"a","bitmapBase64":"AA==","width":8,"height":1,"piece":2,"pieces":3})",
                  "a 8 1 piece 2 of 3", std::nullopt},
        ResultRow{"TheOnlyPiece", R"({"jobId":"a","bitmapBase64":"AA==","width":8,"height":1,"piece":0,"pieces":1})",
                  "a 8 1", std::nullopt},
        ResultRow{"PieceWithoutTheCount", R"({"jobId":"a","bitmapBase64":"AA==","width":8,"height":1,"piece":2})",
                  std::nullopt, std::nullopt},
        ResultRow{"NegativePiece", R"({"jobId":"a","bitmapBase64":"AA==","width":8,"height":1,"piece":-1,"pieces":3})",
                  std::nullopt, std::nullopt},
        ResultRow{"RepeatedCount",
                  R"({"jobId":"a","bitmapBase64":"AA==","width":8,"height":1,"piece":1,"pieces":3,"pieces":2})",
                  std::nullopt, std::nullopt},
        ResultRow{"WidestWidthAndNoHeight",
                  R"({"jobId":"a","bitmapBase64":"","width":18446744073709551615,"height":0})",
                  "a 18446744073709551615 0", std::nullopt},
        ResultRow{"Failure", R"({"jobId":"a","error":"Render returned no data"})", std::nullopt,
                  "a: Render returned no data"},
        ResultRow{"FailureAsAnArray", R"(["a","boom"])", std::nullopt, "a: boom"},
        // A width that is not a non-negative integer fails the raster form; with an error it is a failure.
        ResultRow{"FractionalWidthWithAnError",
                  R"({"jobId":"a","bitmapBase64":"AA==","width":576.0,"height":1,"error":"e"})", std::nullopt, "a: e"},
        ResultRow{"FractionalWidth", R"({"jobId":"a","bitmapBase64":"AA==","width":576.0,"height":1})", std::nullopt,
                  std::nullopt},
        ResultRow{"NegativeWidth", R"({"jobId":"a","bitmapBase64":"AA==","width":-8,"height":1})", std::nullopt,
                  std::nullopt},
        ResultRow{"WidthAsText", R"({"jobId":"a","bitmapBase64":"AA==","width":"8","height":1})", std::nullopt,
                  std::nullopt},
        ResultRow{"OnlyTheJobId", R"({"jobId":"a"})", std::nullopt, std::nullopt},
        ResultRow{"NumericJobId", R"({"jobId":5,"error":"e"})", std::nullopt, std::nullopt},
        ResultRow{"RepeatedJobId", R"({"jobId":"a","error":"e","jobId":"b"})", std::nullopt, std::nullopt},
        ResultRow{"AText", R"("a")", std::nullopt, std::nullopt}),
    testing::RowName{});

// Checks that the JSON parser enforces a nesting bound rather than following 200000 brackets, and
// that a document just inside the bound still reads.
TEST(RenderResultReading, ADeeplyNestedAnswerIsRefusedByTheReader) {
    // The page's answer arrives as JSON text; nesting past the bound fails its parse.
    auto text = [](std::size_t depth) {
        // The brackets sit under an "extra" key the reader ignores. The outer object adds one
        // level, so `depth` brackets give a nesting of depth + 1.
        return R"({"jobId":"a","error":"e","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    auto deep = parse_json(text(200'000));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "nesting deeper than 256 levels");
    // kMaxJsonDepth - 1 arrays plus the enclosing object reach exactly kMaxJsonDepth levels, which
    // must still parse.
    auto at_bound = parse_json(text(kMaxJsonDepth - 1));
    ASSERT_TRUE(at_bound.ok()) << at_bound.error();
    // With no bitmap fields, and with jobId and error present, the ignored "extra" leaves this a
    // RenderFailed.
    auto read = read_render_result(*at_bound);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(std::holds_alternative<RenderFailed>(*read));
}

// A record inside a value that travelled from its text refuses its repeated fields wherever the
// value went: a page's answer through the command's arguments, a payload kept as its text.
TEST(RecordsFromOutside, RefuseTheirRepeatedFieldsWhereverTheValueWent) {
    // The record is left unclosed so that each case appends its own tail. `}}` closes it cleanly,
    // while `,"pieces":3}}` adds a second `pieces` key inside the record itself.
    const std::string piece = R"({"jobId":"a","bitmapBase64":"AA==","width":8,"height":1,"piece":0,"pieces":2)";
    // Wraps the arguments in a submit_render_result Call and reads "result" through the same
    // reader the command uses. It returns "read" on success, or else the parse or read error text.
    auto read_answer = [](const std::string& args) -> std::string {
        auto parsed = parse_json_document(args);
        if (!parsed) return parsed.error();
        Call call("submit_render_result", std::move(*parsed), AppHandle{});
        auto result = call.record_arg<RenderResult>("result", read_render_result);
        return result ? "read" : result.error();
    };
    EXPECT_EQ(read_answer(R"({"result":)" + piece + "}}"), "read");
    // A repeated field inside the record is refused even though the record reached the reader
    // through the command's argument object.
    EXPECT_NE(read_answer(R"({"result":)" + piece + R"(,"pieces":3}})"), "read");
    // A repeated key in a sibling object outside the record is not the reader's concern, so the
    // result still reads.
    EXPECT_EQ(read_answer(R"({"result":)" + piece + R"(},"other":{"a":1,"a":2}})"), "read");

    // Builds a document from payload text taken as already checked and reads its "targetPrinters"
    // list. It reports either the count or the error.
    auto read_targets = [](const std::string& payload) -> std::string {
        const JsonDocument document = LazyJson::from_checked_text(payload).document();
        auto targets = read_target_printers(JsonRef(document).member("targetPrinters"));
        return targets ? std::to_string(targets->size()) + " targets" : targets.error();
    };
    // Targets may come as objects or as two-element arrays.
    EXPECT_EQ(read_targets(R"({"targetPrinters":[{"deviceId":"d","name":"Bar"},["d","Kitchen"]]})"), "2 targets");
    // A repeated `name` inside one target object fails the whole list with the field named.
    EXPECT_EQ(
        read_targets(R"({"targetPrinters":[{"deviceId":"d","name":"Bar"},{"deviceId":"d","name":"K","name":"L"}]})"),
        "duplicate field `name`");
    // A repeated unknown field inside a target, and repeated top-level keys, are let through: only
    // the fields the record reads are checked for repeats.
    EXPECT_EQ(read_targets(R"({"targetPrinters":[{"deviceId":"d","name":"Bar","x":1,"x":2}],"n":1,"n":2})"),
              "1 targets");
}

class RenderRequests : public PipelineFixture {
protected:
    // Runs one "receipt" render-and-print to completion for the target "Nowhere". The default
    // payload carries only an orderId.
    Result<CupsJobRef> render(const json& payload = json{{"orderId", "o-1"}}) {
        return testing::run(render_and_print(*print->pipeline(), "receipt", payload, "Nowhere"));
    }
};

// One request goes out per render. Its shape is fixed, and the page's failure text becomes the
// render's error unchanged.
TEST_F(RenderRequests, TheUiGetsTheJobAndItsFailureIsPassedOn) {
    renderer.set_answer([](const json& request) { return testing::failed_answer(request, "Render returned no data"); });
    json payload = json::parse(R"({"organizationId":"org-1","lines":[{"qty":2}],"orderId":"o-1"})");
    auto result = render(payload);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Render returned no data");

    auto requests = renderer.events("printRender");
    ASSERT_EQ(requests.size(), 1u);
    const json& request = requests[0].payload;
    // The request carries exactly three keys: event, data and jobId. The payload is passed through
    // untouched as `data`.
    EXPECT_EQ(request.size(), 3u);
    EXPECT_EQ(request.at("event"), "receipt");
    EXPECT_EQ(request.at("data"), payload);
    const std::string id = request.at("jobId");
    // The job id has the canonical text form of a version-4 UUID: 36 characters with the version
    // digit at index 14.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Waits for the renderer's answering to finish before its recorded submissions are inspected.
    renderer.join();
    auto submitted = renderer.submitted();
    ASSERT_EQ(submitted.size(), 1u);
    ASSERT_TRUE(submitted[0].ok());
    // An accepted submission answers the command with the JSON text "null".
    EXPECT_EQ(*submitted[0], "null");
}

// A raster answer that must fail. An error ending in a blank is a prefix that the real message
// must start with and go beyond.
struct RasterFaultRow {
    const char* name;
    std::string bitmap_base64;
    std::uint64_t width, height;
    std::string error;  // ending in a blank: the text it starts with
};

class RasterFaults : public RenderRequests, public ::testing::WithParamInterface<RasterFaultRow> {};

TEST_P(RasterFaults, AreReportedBeforeAnyPrinter) {
    const RasterFaultRow& c = GetParam();
    // Echoes the request's jobId so the answer reaches this request, and fills the raster fields
    // straight from the row.
    renderer.set_answer([&](const json& request) {
        json r = json::object();
        r["jobId"] = request.at("jobId");
        r["bitmapBase64"] = c.bitmap_base64;
        r["width"] = c.width;
        r["height"] = c.height;
        return std::optional<json>(r);
    });
    auto result = render();
    ASSERT_FALSE(result.ok());
    // Prefix mode: `rfind(c.error, 0) == 0` checks that the message starts with the expected text,
    // and the size check requires the decoder's own text after it.
    if (c.error.back() == ' ') {
        EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
        EXPECT_GT(result.error().size(), c.error.size());
    } else {
        EXPECT_EQ(result.error(), c.error);
    }
}

// Bytes needed are width / 8 per row times height. For example, 576 x 10 needs 72 * 10 = 720
// bytes, so 719 is one short. The width checks come before the length check, so widths 7 and
// 524288 are named even though one byte is sent. Only the 720-byte row gets past the checks, to
// the printer look-up.
INSTANTIATE_TEST_SUITE_P(Rows, RasterFaults,
                         ::testing::Values(
                             // unpadded: the decoder's text follows
                             RasterFaultRow{"UnpaddedBase64", "abc", 576, 1, "Invalid render output: "},
                             RasterFaultRow{"PaddingInsideBase64", "AA=A", 8, 1, "Invalid render output: "},
                             RasterFaultRow{"NoWidth", base64_encode(std::string(8, 'x')), 0, 1, "Empty bitmap"},
                             RasterFaultRow{"NoHeight", "", 576, 0, "Empty bitmap"},
                             RasterFaultRow{"WidthNotAMultipleOf8", base64_encode(std::string(1, 'x')), 7, 1,
                                            "Bitmap width 7 is not a multiple of 8"},
                             RasterFaultRow{"WidthTooLarge", base64_encode(std::string(1, 'x')), 524288, 1,
                                            "Bitmap width 524288 is too large"},
                             RasterFaultRow{"OneByteShort", base64_encode(std::string(719, 'x')), 576, 10,
                                            "Bitmap has 719 bytes, expected 720 for 576x10"},
                             // A sound raster gets as far as the printer look-up, which finds no scheduler here.
                             RasterFaultRow{"SoundRasterWithoutAScheduler", base64_encode(std::string(720, 'x')), 576,
                                            10, kCupsUnreachable}),
                         testing::RowName{});

// A request that has timed out, or already been answered, is forgotten: a later answer is still
// accepted by the command but only logs a warning naming the job id.
TEST_F(RenderRequests, LateAndRepeatedAnswersAreUnknownJobs) {
    PrintServiceOptions quick = testing::quick_options();
    // A short limit keeps the silent first round quick. make() rebuilds the service with these
    // options.
    quick.render_timeout = 300ms;
    make(service.base_url(), quick);
    LogCapture logs;

    // Silent UI: the request times out, and the late answer finds no job.
    auto result = render();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Renderer did not respond in time");
    auto requests = renderer.events("printRender");
    ASSERT_EQ(requests.size(), 1u);
    const std::string late_id = requests[0].payload.at("jobId");
    // The late submission succeeds ("null"), so the page is not told about the error. The only
    // trace is the warning checked below.
    auto late = renderer.submit(testing::failed_answer(requests[0].payload, "late"));
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(*late, "null");
    EXPECT_EQ(logs.messages(LogLevel::Warn, "::jobs"),
              std::vector<std::string>{"[print-jobs] Render result for unknown job " + late_id});

    // The same answer twice: the first wakes the request, the second is unknown.
    logs.clear();
    renderer.set_answer([](const json& request) { return testing::failed_answer(request, "first"); });
    result = render();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "first");
    renderer.join();
    requests = renderer.events("printRender");
    // Events accumulate across both rounds, so the second round's request is at index 1.
    ASSERT_EQ(requests.size(), 2u);
    // Resubmitting the answer that already woke the request must find no job and log the same
    // warning for its id.
    auto again = renderer.submit(testing::failed_answer(requests[1].payload, "first"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(logs.messages(LogLevel::Warn, "::jobs"),
              std::vector<std::string>{"[print-jobs] Render result for unknown job " +
                                       requests[1].payload.at("jobId").get<std::string>()});
}

// Shared between the coroutines and the test thread. The mutex guards both `values` and
// `finished`.
struct Outcomes {
    std::mutex mutex;
    std::vector<std::optional<std::string>> values;
    std::size_t finished = 0;
};

// A plain function, so that the coroutine captures nothing (GCC 12 mishandles lambda captures
// inside coroutines).
QCoro::Task<> render_into(PrintService* print, json payload, std::size_t index, Outcomes* outcomes) {
    // The lock is taken only after the await, so it is never held while a render is in flight.
    auto result = co_await render_and_print(*print->pipeline(), "receipt", std::move(payload), "Nowhere");
    std::lock_guard lock(outcomes->mutex);
    // "<ok>" marks success, which no row here expects; otherwise the error text is kept at this
    // request's own index.
    outcomes->values[index] = result.ok() ? std::string("<ok>") : result.error();
    // The test waits on this count, not on the values, to know that every coroutine has ended.
    ++outcomes->finished;
}

// Several requests at once on the runtime thread: the page answers some of them from threads of
// its own while the others run into the time limit; every request ends with its own outcome.
TEST_F(RenderRequests, ConcurrentAnswersAndTimeoutsEachReachTheirOwnRequest) {
    PrintServiceOptions quick = testing::quick_options();
    // Odd-numbered requests stay silent and must end at this limit. Even-numbered ones are
    // answered with a failure that names their number.
    quick.render_timeout = 400ms;
    make(service.base_url(), quick);
    renderer.set_answer([](const json& request) -> std::optional<json> {
        const int n = request.at("data").at("n").get<int>();
        if (n % 2) return std::nullopt;  // silent: times out
        return testing::failed_answer(request, "answered " + std::to_string(n));
    });
    constexpr std::size_t kRequests = 12;
    Outcomes outcomes;
    // Sized up front so each coroutine writes only its own slot, and the vector is never resized
    // while they run.
    outcomes.values.resize(kRequests);
    for (std::size_t n = 0; n < kRequests; ++n) {
        json payload = json::object();
        payload["n"] = n;
        // The lambda copies the payload and passes raw pointers. `outcomes` and the service
        // outlive the tasks because the test waits below until all have finished.
        Runtime::instance().spawn(
            [p = print.get(), payload, n, out = &outcomes] { return render_into(p, payload, n, out); });
    }
    // Up to 30 seconds for all twelve to finish. This is far above the 400 ms limit, so only a
    // lost request would fail it.
    ASSERT_TRUE(testing::spin_until(
        [&] {
            std::lock_guard lock(outcomes.mutex);
            return outcomes.finished == kRequests;
        },
        std::chrono::seconds(30)));
    renderer.join();
    for (std::size_t n = 0; n < kRequests; ++n) {
        SCOPED_TRACE(n);
        // Each index must carry its own answer number or the timeout. An answer delivered to the
        // wrong request would show here as a mismatched number.
        EXPECT_EQ(*outcomes.values[n], n % 2 ? "Renderer did not respond in time" : "answered " + std::to_string(n));
    }
    auto submitted = renderer.submitted();
    // Only the six even-numbered requests were answered, and each answer was accepted.
    EXPECT_EQ(submitted.size(), kRequests / 2);
    for (const auto& answer : submitted) EXPECT_TRUE(answer.ok());
}

TEST_F(RenderRequests, AReplacedRequestEndsAsCancelled) {
    // Another request registered under the same id drops the first one's sender unanswered.
    auto replaced = std::make_shared<std::atomic<bool>>(false);
    // exchange() returns false only the first time, so exactly one replacement slot is registered,
    // under the request's own jobId. The page then gives no answer.
    renderer.set_answer([this, replaced](const json& request) {
        if (!replaced->exchange(true)) {
            print->renders().insert_pending_render(request.at("jobId").get<std::string>(),
                                                   std::make_shared<RenderBroker::RenderSlot>(), request);
        }
        return std::optional<json>();
    });
    auto result = render();
    ASSERT_FALSE(result.ok());
    // The outcome is "cancelled", not a timeout, because the dropped sender ends the wait.
    EXPECT_EQ(result.error(), "Render request was cancelled");
}

// An answer that fits neither form is refused at the command and leaves its request waiting, so
// the request runs out its time.
TEST_F(RenderRequests, AnAnswerOfNeitherFormIsRefusedAndWakesNothing) {
    PrintServiceOptions quick = testing::quick_options();
    quick.render_timeout = 500ms;
    make(service.base_url(), quick);
    std::vector<CommandAnswer> answers;
    // Width 576.0 is not an integer and there is no `error`, so the answer is neither a raster nor
    // a failure.
    renderer.set_answer([](const json& request) {
        json r = json::object();
        r["jobId"] = request.at("jobId");
        r["bitmapBase64"] = "AA==";
        r["width"] = 576.0;
        r["height"] = 1;
        return std::optional<json>(r);
    });
    auto result = render();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Renderer did not respond in time");
    renderer.join();
    auto submitted = renderer.submitted();
    ASSERT_EQ(submitted.size(), 1u);
    // The refusal reaches the page as the command's error, which names the argument, the command
    // and the reader's message.
    ASSERT_FALSE(submitted[0].ok());
    EXPECT_EQ(submitted[0].error(),
              "invalid args `result` for command `submit_render_result`: data did not match any variant of "
              "untagged enum RenderResult");
}

// The limit counts from the moment the job asked, also while no page listens.
TEST_F(RenderRequests, ARequestNoPageListensForEndsAtTheLimit) {
    PrintServiceOptions quick = testing::quick_options();
    quick.render_timeout = 300ms;
    make(service.base_url(), quick);
    // Marks the page as gone before the request, so the job asks while nobody listens.
    print->renders().set_renderer_gone();
    auto result = render();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Renderer did not respond in time");
    // A page that comes later is not asked for it.
    print->renders().set_renderer_ready();
    // No printRender event was ever emitted, neither during the wait nor after the page came back.
    EXPECT_TRUE(renderer.events("printRender").empty());
}

// A raster taller than one canvas comes in pieces, each answered on its own and in any order;
// each piece is checked as a whole raster would be before they are put together.
struct Piece {
    // One answered piece: its index, the count it claims, its size and its bitmap text, which need
    // not match the size.
    std::uint64_t piece, pieces, width, height;
    std::string base64;
};

// Exactly the bytes that n rows of the given width need: width / 8 per row. For example, 576 x 5
// gives 72 * 5 = 360 bytes.
std::string piece_rows(std::uint64_t width, std::uint64_t n) { return base64_encode(std::string(width / 8 * n, 'x')); }

struct PiecesRow {
    const char* name;
    // Each piece is sent as its own command submission, in this order.
    std::vector<Piece> pieces;  // in the order the page answers them
    std::string error;          // ending in a blank: the text it starts with
};

class RenderedPieces : public RenderRequests, public ::testing::WithParamInterface<PiecesRow> {};

TEST_P(RenderedPieces, AreCheckedOneByOneAndPutTogether) {
    const PiecesRow& c = GetParam();
    // The answer submits every piece itself through the command and then returns nothing, so no
    // further answer follows. Each submission must be accepted with "null", even when the whole
    // later fails.
    renderer.set_answer([&](const json& request) {
        for (const auto& p : c.pieces) {
            json r = json::object();
            r["jobId"] = request.at("jobId");
            r["bitmapBase64"] = p.base64;
            r["width"] = p.width;
            r["height"] = p.height;
            r["piece"] = p.piece;
            r["pieces"] = p.pieces;
            auto answered = renderer.submit(r);
            EXPECT_TRUE(answered.ok() && *answered == "null");
        }
        return std::optional<json>();
    });
    auto result = render();
    ASSERT_FALSE(result.ok());
    // Prefix mode, as for single rasters, but without requiring extra text after the prefix.
    if (c.error.back() == ' ') {
        EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
    } else {
        EXPECT_EQ(result.error(), c.error);
    }
}

// kMaxTicketPieces pieces of 8 x 1 dots, one byte each: the largest count a ticket may have, all
// sound.
std::vector<Piece> the_most_pieces() {
    std::vector<Piece> all;
    for (std::uint64_t i = 0; i < kMaxTicketPieces; ++i) all.push_back({i, kMaxTicketPieces, 8, 1, piece_rows(8, 1)});
    return all;
}

// Pieces may differ in height (1 and 5 rows here) and may arrive in any order, but must share one
// width (576 vs 568 is refused). Each piece gets the single-raster checks. An index must be below
// its count: piece 2 of 2 is refused. A count above the ticket limit is refused from its first
// piece.
INSTANTIATE_TEST_SUITE_P(
    Rows, RenderedPieces,
    ::testing::Values(
        PiecesRow{"SoundPiecesTheLastFirst",
                  {{2, 3, 576, 1, piece_rows(576, 1)},
                   {0, 3, 576, 5, piece_rows(576, 5)},
                   {1, 3, 576, 5, piece_rows(576, 5)}},
                  kCupsUnreachable},
        PiecesRow{"TheMostPieces", the_most_pieces(), kCupsUnreachable},
        PiecesRow{"APieceShortOfAByte",
                  {{0, 2, 576, 2, piece_rows(576, 2)}, {1, 2, 576, 2, base64_encode(std::string(143, 'x'))}},
                  "Bitmap has 143 bytes, expected 144 for 576x2"},
        PiecesRow{"AnEmptyPiece", {{0, 2, 576, 2, piece_rows(576, 2)}, {1, 2, 576, 0, ""}}, "Empty bitmap"},
        PiecesRow{"APieceOfAnotherWidth",
                  {{0, 2, 576, 1, piece_rows(576, 1)}, {1, 2, 568, 1, piece_rows(568, 1)}},
                  "Invalid render output: piece 1 is 568 dots wide, piece 0 576"},
        PiecesRow{"APieceThatIsNotBase64",
                  {{1, 2, 576, 1, piece_rows(576, 1)}, {0, 2, 576, 1, "abc"}},
                  "Invalid render output: "},
        PiecesRow{"APieceBeyondTheCount",
                  {{2, 2, 576, 1, piece_rows(576, 1)}},
                  "Invalid render output: piece 2 of 2 (at most 20 pieces)"},
        PiecesRow{"MorePiecesThanATicketMayHave",
                  {{0, 21, 576, 1, piece_rows(576, 1)}},
                  "Invalid render output: piece 0 of 21 (at most 20 pieces)"}),
    testing::RowName{});

}  // namespace
}  // namespace tembra
