#pragma once
// The web UI's answer to a render request: a raster, or the reason it has none.

#include <cstdint>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace tembra {

struct RenderRaster {
    std::string job_id;
    std::string bitmap_base64;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct RenderFailed {
    std::string job_id;
    std::string error;
};

using RenderResult = std::variant<RenderRaster, RenderFailed>;

// The job id of either form.
const std::string& render_job_id(const RenderResult& result);

// Reads the raster form first ({jobId, bitmapBase64, width, height}, width and height
// non-negative integers), then the failure form ({jobId, error}); each also as an array of its
// values. Fails with "data did not match any variant of untagged enum RenderResult".
Result<RenderResult> read_render_result(const json& value);

}  // namespace tembra
