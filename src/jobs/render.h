#pragma once
// Render requests: the web UI lays every document out; a job asks it with `printRender`, waits
// for the raster it answers with, and prints that raster as ESC/POS through CUPS.

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "jobs/job_pipeline.h"
#include "jobs/render_result.h"

namespace tembra {

// A print job's place in the order of hand-over to its printers.
struct HandOverTurn {
    HandOverOrder* order = nullptr;
    std::uint64_t place = 0;
};

// Asks the UI to render `payload` as `event_type` (once its page listens for render requests,
// and again from a page that replaces it), waits for the answer (at most the pipeline's render
// limit from the moment it asked; a tall document comes in pieces) and prints the raster on the
// queue `queue` (the `systemName` the printer was resolved to) with the title
// "Tembra {event_type}". With a `turn`, the raster is handed to CUPS only once the earlier jobs
// handed theirs to that queue (or the pipeline's hand-over wait ran out). Answers the CUPS job id
// once CUPS has the job.
QCoro::Task<Result<CupsJobRef>> render_and_print(const JobPipeline& pipeline, std::string event_type, json payload,
                                                 std::string queue, std::optional<HandOverTurn> turn = std::nullopt);

// Hands the UI's answer to the request waiting under its job id, once every piece of a raster in
// pieces is in; an answer nobody waits for is logged and dropped.
void deliver_render_result(RenderBroker& renders, RenderResult result);

}  // namespace tembra
