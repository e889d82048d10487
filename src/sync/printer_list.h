#pragma once
// The printer list as the sync request sends it.

#include <vector>

#include "common/json.h"

namespace tembra {

// The computer's printers in CUPS order, each as an object with its keys sorted. Blocking.
std::vector<json> list_printers_for_sync();

}  // namespace tembra
