#pragma once
#include <string>

namespace tembra {
// The canonical reason phrase of an HTTP status code, or "" when it has none.
const char* canonical_reason(int code);
// "404 Not Found", or "799 <unknown status code>" for a code without a phrase.
std::string status_with_reason(int code);
}  // namespace tembra
