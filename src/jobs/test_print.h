#pragma once
// Test prints: one of the UI's sample documents, printed on the default printer through the
// same render-and-print path as a print event, without organization checks or status reports.

#include <QCoroTask>

#include <string>

#include "common/json.h"
#include "common/result.h"
#include "jobs/job_pipeline.h"

namespace tembra {

struct PrintTestParams {
    std::string type;  // the event type handed to the renderer ("receipt", "ticket")
    json payload;      // the document, handed on unchanged
};

// {type, payload} or [type, payload]; both required, other keys ignored.
Result<PrintTestParams> read_print_test_params(JsonRef value);

// Prints on the default destination's own queue (not on the first destination that shares its
// description); fails with "No default printer", kCupsUnreachable when the scheduler does not
// answer the look-up, or the printing step's text.
QCoro::Task<Result<void>> print_test_page(const JobPipeline& pipeline, PrintTestParams params);

}  // namespace tembra
