#pragma once
// Render requests: the web UI lays every document out; a job asks it with `printRender`, waits
// for the raster it answers with, and prints that raster as ESC/POS through CUPS.

#include <QCoroTask>

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "jobs/print_service.h"
#include "jobs/render_result.h"

namespace tembra {

// Asks the UI to render `payload` as `event_type` (once its page listens for render requests,
// and again from a page that replaces it), waits for the answer (at most the service's render
// limit from the moment it asked; a tall document comes in pieces) and prints the raster on the
// queue `queue` (the `systemName` the printer was resolved to) as one job titled
// "Tembra {event_type}".
QCoro::Task<Result<void>> render_and_print(PrintService& service, std::string event_type, json payload,
                                           std::string queue);

// Hands the UI's answer to the request waiting under its job id, once every piece of a raster in
// pieces is in; an answer nobody waits for is logged and dropped.
void deliver_render_result(PrintService& service, RenderResult result);

}  // namespace tembra
