#include "jobs/render.h"

#include <exception>

#include "common/encoding.h"
#include "common/log.h"
#include "common/runtime.h"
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

std::optional<RenderRaster> read_raster(const json& value) {
    auto reader = RecordReader::open(value, {"jobId", "bitmapBase64", "width", "height"}, "struct Raster");
    if (!reader) return std::nullopt;
    auto job_id = reader->string("jobId");
    auto bitmap = reader->string("bitmapBase64");
    auto width = read_u64(reader->find("width"));
    auto height = read_u64(reader->find("height"));
    if (!job_id || !bitmap || !width || !height) return std::nullopt;
    return RenderRaster{std::move(*job_id), std::move(*bitmap), *width, *height};
}

std::optional<RenderFailed> read_failed(const json& value) {
    auto reader = RecordReader::open(value, {"jobId", "error"}, "struct Failed");
    if (!reader) return std::nullopt;
    auto job_id = reader->string("jobId");
    auto error = reader->string("error");
    if (!job_id || !error) return std::nullopt;
    return RenderFailed{std::move(*job_id), std::move(*error)};
}

// The lambda is built outside any coroutine (GCC 12 mishandles lambda captures inside them).
Blocking<Result<int>> start_printing(std::string printer_name, RasterBitmap bitmap, std::string title) {
    return Runtime::instance().run_blocking_result([printer_name = std::move(printer_name),
                                                    bitmap = std::move(bitmap),
                                                    title = std::move(title)]() -> Result<int> {
        return print_raster_job(printer_name, bitmap, title);
    });
}

}  // namespace

const std::string& render_job_id(const RenderResult& result) {
    return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

Result<RenderResult> read_render_result(const json& value) {
    if (auto raster = read_raster(value)) return RenderResult(std::move(*raster));
    if (auto failed = read_failed(value)) return RenderResult(std::move(*failed));
    return make_error(kNoVariant);
}

QCoro::Task<Result<int>> render_and_print(PrintService& service, std::string event_type, json payload,
                                          std::string printer_name, std::optional<HandOverTurn> turn) {
    // 1, 2. A fresh job id, registered before the UI is asked.
    const std::string job_id = uuid_v4();
    auto slot = std::make_shared<PrintService::RenderSlot>();
    service.insert_pending_render(job_id, slot);

    // 3. Ask the UI.
    json data = std::move(payload);
    strip_markers(data);
    json request = json::object();
    request["jobId"] = job_id;
    request["event"] = event_type;
    request["data"] = std::move(data);
    service.emit_event("printRender", request);

    // 4. Wait for the answer, at most the render limit (a monotonic timer).
    enum { Answered, TimedOut };
    {
        Race race;
        race.add(*slot, Answered);
        race.add_timeout(service.options().render_timeout, TimedOut);
        int winner = co_await race.wait();
        if (winner == TimedOut) {
            service.take_pending_render(job_id);
            co_return make_error("Renderer did not respond in time");
        }
    }
    std::optional<std::optional<RenderResult>> received = slot->take();
    if (!received || !*received) co_return make_error("Render request was cancelled");
    RenderResult& answer = **received;
    if (auto* failed = std::get_if<RenderFailed>(&answer)) co_return make_error(failed->error);
    auto& raster = std::get<RenderRaster>(answer);
    auto bytes = base64_decode(raster.bitmap_base64);
    if (!bytes) co_return make_error("Invalid render output: " + bytes.error());

    // Print on the blocking pool, in the printer's order of arrival.
    RasterBitmap bitmap{std::move(*bytes), raster.width, raster.height};
    std::string title = "Tembra " + event_type;
    if (turn && turn->order) co_await turn->order->wait_turn(turn->place, printer_name, service.options().hand_over_wait);
    Blocking<Result<int>> future = start_printing(std::move(printer_name), std::move(bitmap), std::move(title));
    Result<int> printed = co_await await_future(std::move(future));
    co_return printed;
}

void deliver_render_result(PrintService& service, RenderResult result) {
    const std::string job_id = render_job_id(result);
    auto slot = service.take_pending_render(job_id);
    if (!slot) {
        log_warn(lc_jobs, "[print-jobs] Render result for unknown job " + job_id);
        return;
    }
    slot->send(std::optional<RenderResult>(std::move(result)));
}

}  // namespace tembra
