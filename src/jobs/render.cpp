#include "jobs/render.h"

#include <exception>

#include "common/encoding.h"
#include "common/log.h"
#include "runtime/runtime.h"
#include "printing/raster.h"

namespace tembra {
namespace {

constexpr const char* kNoVariant = "data did not match any variant of untagged enum RenderResult";

std::optional<std::uint64_t> read_u64(const json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
}

std::optional<RenderRaster> read_raster(JsonRef ref) {
    const json& value = ref.value();
    auto reader = RecordReader::open(ref, {"jobId", "bitmapBase64", "width", "height"}, "struct Raster");
    if (!reader) return std::nullopt;
    auto job_id = reader->string("jobId");
    auto bitmap = reader->string("bitmapBase64");
    auto width = read_u64(reader->find("width"));
    auto height = read_u64(reader->find("height"));
    if (!job_id || !bitmap || !width || !height) return std::nullopt;
    RenderRaster raster{std::move(*job_id), std::move(*bitmap), *width, *height};
    // One piece of several: both numbers, or neither (a whole raster).
    if (value.is_object()) {
        const json* piece = reader->find("piece");
        const json* pieces = reader->find("pieces");
        if (piece || pieces) {
            auto index = read_u64(piece);
            auto count = read_u64(pieces);
            if (!index || !count || ref.repeated().has("piece") || ref.repeated().has("pieces")) {
                return std::nullopt;
            }
            raster.piece = *index;
            raster.pieces = *count;
        }
    }
    return raster;
}

// The pieces of one raster joined top to bottom; each piece is decoded and checked on its own.
Result<RasterBitmap> join_pieces(const std::vector<RenderRaster>& pieces) {
    RasterBitmap joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const RenderRaster& piece = pieces[i];
        auto bytes = base64_decode(piece.bitmap_base64);
        if (!bytes) return make_error("Invalid render output: " + bytes.error());
        RasterBitmap bitmap{std::move(*bytes), piece.width, piece.height};
        if (pieces.size() == 1) return bitmap;
        if (auto checked = check_raster(bitmap); !checked) return std::move(checked).take_error();
        if (i == 0) {
            joined.width = piece.width;
            joined.data.reserve(bitmap.data.size() * pieces.size());
        } else if (piece.width != joined.width) {
            return make_error("Invalid render output: piece " + std::to_string(i) + " is " +
                              std::to_string(piece.width) + " dots wide, piece 0 " + std::to_string(joined.width));
        }
        joined.height += piece.height;
        joined.data += bitmap.data;
    }
    return joined;
}

std::optional<RenderFailed> read_failed(JsonRef value) {
    auto reader = RecordReader::open(value, {"jobId", "error"}, "struct Failed");
    if (!reader) return std::nullopt;
    auto job_id = reader->string("jobId");
    auto error = reader->string("error");
    if (!job_id || !error) return std::nullopt;
    return RenderFailed{std::move(*job_id), std::move(*error)};
}

// The lambda is built outside any coroutine (GCC 12 mishandles lambda captures inside them).
Blocking<Result<CupsJobRef>> start_printing(std::string printer_name, RasterBitmap bitmap, std::string title) {
    return Runtime::instance().run_blocking_result(
        [printer_name = std::move(printer_name), bitmap = std::move(bitmap),
         title = std::move(title)]() -> Result<CupsJobRef> { return print_raster_job(printer_name, bitmap, title); });
}

}  // namespace

const std::string& render_job_id(const RenderResult& result) {
    return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

Result<RenderResult> read_render_result(JsonRef value) {
    if (auto raster = read_raster(value)) return RenderResult(std::move(*raster));
    if (auto failed = read_failed(value)) return RenderResult(std::move(*failed));
    return make_error(kNoVariant);
}

QCoro::Task<Result<CupsJobRef>> render_and_print(const JobPipeline& pipeline, std::string event_type, json payload,
                                                 std::string printer_name, std::optional<HandOverTurn> turn) {
    // A fresh job id and the request that asks the page for it.
    const std::string job_id = uuid_v4();
    auto slot = std::make_shared<RenderBroker::RenderSlot>();
    json data = std::move(payload);
    json request = json::object();
    request["jobId"] = job_id;
    request["event"] = event_type;
    request["data"] = std::move(data);

    // Registered, and sent once the page listens for it (at once when it does). The page gets it
    // again if it reloads before it answers.
    pipeline.renders->insert_pending_render(job_id, slot, std::move(request));

    // Wait for the answer, at most the render limit from this moment (a monotonic timer),
    // however long the page takes to listen.
    enum { Answered, TimedOut };
    {
        Race race;
        race.add(*slot, Answered);
        race.add_timeout(pipeline.options.render_timeout, TimedOut);
        int winner = co_await race.wait();
        if (winner == TimedOut) {
            pipeline.renders->take_pending_render(job_id);
            co_return make_error("Renderer did not respond in time");
        }
    }
    std::optional<std::optional<RenderAnswer>> received = slot->take();
    if (!received || !*received) co_return make_error("Render request was cancelled");
    RenderAnswer& answer = **received;
    if (auto* failed = std::get_if<RenderFailed>(&answer)) co_return make_error(failed->error);
    auto joined = join_pieces(std::get<std::vector<RenderRaster>>(answer));
    if (!joined) co_return std::move(joined).take_error();
    received.reset();  // the answer's text is no longer needed

    // Print on the blocking pool, in the printer's order of arrival.
    RasterBitmap bitmap = std::move(*joined);
    std::string title = "Tembra " + event_type;
    if (turn && turn->order) {
        co_await turn->order->wait_turn(turn->place, printer_name, pipeline.options.hand_over_wait,
                                        pipeline.options.clock);
    }
    // A program that began to quit hands nothing more to CUPS, and waits for the hand-overs
    // under way.
    if (!co_await pipeline.quit->begin_hand_over(turn ? turn->place : 0)) co_return make_error(kClosedBeforePrinted);
    Blocking<Result<CupsJobRef>> future = start_printing(std::move(printer_name), std::move(bitmap), std::move(title));
    Result<CupsJobRef> printed = co_await await_future(std::move(future));
    pipeline.quit->end_hand_over();
    co_return printed;
}

void deliver_render_result(RenderBroker& renders, RenderResult result) {
    const std::string job_id = render_job_id(result);
    std::shared_ptr<RenderBroker::RenderSlot> slot;
    std::optional<RenderAnswer> answer;
    auto* raster = std::get_if<RenderRaster>(&result);
    if (!raster) {
        slot = renders.take_pending_render(job_id);
        answer.emplace(std::move(std::get<RenderFailed>(result)));
    } else if (raster->pieces == 0 || raster->piece >= raster->pieces || raster->pieces > kMaxTicketPieces) {
        // Pieces that cannot be put together end the request now rather than at its time limit.
        slot = renders.take_pending_render(job_id);
        answer.emplace(RenderFailed{job_id, "Invalid render output: piece " + std::to_string(raster->piece) + " of " +
                                                std::to_string(raster->pieces) + " (at most " +
                                                std::to_string(kMaxTicketPieces) + " pieces)"});
    } else if (raster->pieces == 1) {
        slot = renders.take_pending_render(job_id);
        answer.emplace(std::vector<RenderRaster>{std::move(*raster)});
    } else {
        auto outcome = renders.add_render_piece(std::move(*raster));
        if (outcome.known && !outcome.slot) return;  // more pieces to come
        slot = std::move(outcome.slot);
        answer.emplace(std::move(outcome.pieces));
    }
    if (!slot) {
        log_warn(lc_jobs, "[print-jobs] Render result for unknown job " + job_id);
        return;
    }
    slot->send(std::move(answer));
}

}  // namespace tembra
