#pragma once
// The web UI's answer to a render request: a raster, or the reason it has none.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tembra {

// A raster, or one piece of it: a document taller than one canvas is answered in pieces, one
// answer each, `piece` counting from 0 of `pieces`, top to bottom.
struct RenderRaster {
    std::string job_id;
    std::string bitmap_base64;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t piece = 0;
    std::uint64_t pieces = 1;
};

struct RenderFailed {
    std::string job_id;
    std::string error;
};

using RenderResult = std::variant<RenderRaster, RenderFailed>;

// What a waiting render request is woken with: the failure, or every piece of the raster in
// order (one for a document that fits one canvas).
using RenderAnswer = std::variant<std::vector<RenderRaster>, RenderFailed>;

// The job id of either form.
const std::string& render_job_id(const RenderResult& result);

// Reads the raster form first ({jobId, bitmapBase64, width, height}, width and height
// non-negative integers, and as an object also `piece` and `pieces` when it is one piece of
// several), then the failure form ({jobId, error}); each also as an array of its values. Fails
// with "data did not match any variant of untagged enum RenderResult".
Result<RenderResult> read_render_result(JsonRef value);

}  // namespace tembra
