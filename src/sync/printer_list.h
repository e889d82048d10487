#pragma once
// The printer list as the sync request sends it.

#include <chrono>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tembra {

// The computer's printers in CUPS order, each as an object with its keys sorted, waiting at most
// `limit` for CUPS; fails with the listing's error when CUPS cannot be reached. Blocking.
Result<std::vector<json>> list_printers_for_sync(std::chrono::milliseconds limit);

}  // namespace tembra
