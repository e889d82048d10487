#include "jobs/test_print.h"

#include <exception>
#include <optional>

#include "runtime/runtime.h"
#include "jobs/render.h"
#include "printing/local_printers.h"

namespace tembra {

Result<PrintTestParams> read_print_test_params(JsonRef value) {
    auto reader = RecordReader::open(value, {"type", "payload"}, "struct PrintTestParams");
    if (!reader) return std::move(reader).take_error();
    auto type = reader->string("type");
    if (!type) return std::move(type).take_error();
    auto payload = reader->required("payload");
    if (!payload) return std::move(payload).take_error();
    return PrintTestParams{std::move(*type), std::move(*payload)};
}

namespace {

// The default destination's queue; fails with kCupsUnreachable when the scheduler does not
// answer within `limit`, which is not a computer without a default printer.
Blocking<Result<std::optional<std::string>>> start_default_lookup(std::chrono::milliseconds limit) {
    return Runtime::instance().run_blocking_result([limit]() -> Result<std::optional<std::string>> {
        auto printers = fetch_local_printers(limit);
        if (!printers) return std::move(printers).take_error();
        const PrinterInfo* printer = default_printer_in(*printers);
        if (!printer) return std::optional<std::string>();
        return std::optional<std::string>(printer->system_name);
    });
}

}  // namespace

QCoro::Task<Result<void>> print_test_page(const JobPipeline& pipeline, PrintTestParams params) {
    Blocking<Result<std::optional<std::string>>> future = start_default_lookup(pipeline.options.cups_answer_limit);
    Result<std::optional<std::string>> found = co_await await_future(std::move(future));
    if (!found) co_return std::move(found).take_error();
    if (!*found) co_return make_error("No default printer");
    // A test print answers once CUPS has the job; nobody waits for its paper here.
    Result<CupsJobRef> printed =
        co_await render_and_print(pipeline, std::move(params.type), std::move(params.payload), std::move(**found));
    if (!printed) co_return std::move(printed).take_error();
    co_return success();
}

}  // namespace tembra
