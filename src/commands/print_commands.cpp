#include "commands/print_commands.h"

#include "auth/auth_service.h"
#include "jobs/print_service.h"
#include "jobs/render.h"
#include "jobs/test_print.h"
#include "sync/printer_sync.h"

namespace tembra {
namespace {

CommandAnswer get_connection_status_command(Call& call) {
    auto print = call.print();
    if (!print) return std::move(print).take_error();
    ordered_json out = ordered_json::object();
    out["status"] = connection_status_text((*print)->connection_status());
    return answer_json(out);
}

CommandAnswer reconnect_realtime_command(Call& call) {
    auto print = call.print();
    if (!print) return std::move(print).take_error();
    (*print)->request_reconnect();
    return answer_null();
}

CommandAnswer submit_render_result_command(Call& call) {
    auto print = call.print();
    if (!print) return std::move(print).take_error();
    auto result = call.record_arg<RenderResult>("result", read_render_result);
    if (!result) return std::move(result).take_error();
    deliver_render_result(**print, std::move(*result));
    return answer_null();
}

// The page calls this once its listener for render requests is in place.
CommandAnswer renderer_ready_command(Call& call) {
    auto print = call.print();
    if (!print) return std::move(print).take_error();
    (*print)->set_renderer_ready();
    return answer_null();
}

// The page calls this as it begins to paint a render request (`jobId`), one at a time: a page
// that goes away meanwhile counts against that request alone.
CommandAnswer render_drawing_command(Call& call) {
    auto print = call.print();
    if (!print) return std::move(print).take_error();
    auto job_id = call.string_arg("jobId");
    if (!job_id) return std::move(job_id).take_error();
    (*print)->set_render_drawing(*job_id);
    return answer_null();
}

QCoro::Task<CommandAnswer> sync_printers_command(Call call) {
    auto auth = call.auth();
    if (!auth) co_return std::move(auth).take_error();
    auto result = co_await run_printer_sync(*auth, service_client());
    if (!result) co_return std::move(result).take_error();
    co_return answer_json(to_ordered_json(*result));
}

QCoro::Task<CommandAnswer> print_test_page_command(Call call) {
    auto print = call.print();
    if (!print) co_return std::move(print).take_error();
    auto params = call.record_arg<PrintTestParams>("data", read_print_test_params);
    if (!params) co_return std::move(params).take_error();
    std::shared_ptr<PrintService> service = *print;
    auto printed = co_await print_test_page(*service, std::move(*params));
    if (!printed) co_return std::move(printed).take_error();
    co_return answer_null();
}

}  // namespace

void register_print_commands(CommandRegistry& registry) {
    registry.add({"sync_printers", RunsOn::Task, {}, sync_printers_command});
    registry.add({"print_test_page", RunsOn::Task, {}, print_test_page_command});
    registry.add({"submit_render_result", RunsOn::MainThread, submit_render_result_command, {}});
    registry.add({"renderer_ready", RunsOn::MainThread, renderer_ready_command, {}});
    registry.add({"render_drawing", RunsOn::MainThread, render_drawing_command, {}});
    registry.add({"get_connection_status", RunsOn::MainThread, get_connection_status_command, {}});
    registry.add({"reconnect_realtime", RunsOn::MainThread, reconnect_realtime_command, {}});
}

}  // namespace tembra
