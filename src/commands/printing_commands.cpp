#include "commands/printing_commands.h"

#include "common/log.h"
#include "runtime/runtime.h"
#include "printing/local_printers.h"

namespace tembra {

namespace {

// The lambda is built outside any coroutine (GCC 12 mishandles lambda captures inside them).
Blocking<Result<std::vector<PrinterInfo>>> start_listing(std::chrono::milliseconds limit) {
    return Runtime::instance().run_blocking_result(
        [limit]() -> Result<std::vector<PrinterInfo>> { return fetch_local_printers(limit); });
}

}  // namespace

QCoro::Task<CommandAnswer> get_printers(Call, std::chrono::milliseconds cups_limit) {
    Blocking<Result<std::vector<PrinterInfo>>> future = start_listing(cups_limit);
    Result<std::vector<PrinterInfo>> listed = co_await await_future(std::move(future));
    ordered_json list = ordered_json::array();
    if (!listed) {
        log_warn(lc_commands, "[printers] Failed to list printers: " + listed.error());
        co_return answer_json(list);
    }
    for (const PrinterInfo& printer : *listed) list.push_back(to_ordered_json(printer));
    co_return answer_json(list);
}

void register_printing_commands(CommandRegistry& registry, std::chrono::milliseconds cups_limit) {
    registry.add({"get_printers", RunsOn::Task, {}, [cups_limit](Call call) {
                      return get_printers(std::move(call), cups_limit);
                  }});
}

}  // namespace tembra
