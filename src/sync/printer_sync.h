#pragma once
// Printer sync: sends the computer's printers, with this installation's device id, to the
// selected organization on the service. One request per call; nothing is retried or stored.

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "auth/auth_service.h"
#include "net/http.h"
#include "common/json.h"
#include "common/result.h"
#include "printing/printer_backend.h"

namespace tembra {

struct SyncResult {
    bool success = false;
    std::uint64_t synced = 0;
    std::uint64_t failed = 0;
    std::optional<bool> rate_limited;         // present (and true) only on a 429 answer
    std::optional<std::int64_t> retry_after;  // "X-RateLimit-Remaining" of a 429 answer

    bool operator==(const SyncResult&) const = default;
};

// {"success","synced","failed"[,"rateLimited"][,"retryAfter"]}: absent keys are left out.
ordered_json to_ordered_json(const SyncResult& result);

// The value of "X-RateLimit-Remaining": visible ASCII and tabs only, then an optional sign and
// decimal digits filling the whole value, within the signed 64-bit range.
std::optional<std::int64_t> parse_rate_limit_remaining(std::string_view value);

// Lists the printers on the blocking pool, waiting at most `cups_limit` for CUPS, and posts them
// to the selected organization with `client` (the program's callers give `service_client()`, so
// an answer that never ends fails after 30 s like any other failed request). Fails only with
// "Not authenticated", "No organization selected", "API_URL is not configured", the listing's
// error when CUPS cannot be reached (nothing is sent then: an empty list would tell the service
// that the computer has no printers) or the text of a failed listing task; every answer of the
// service (and every transport failure) is a SyncResult.
QCoro::Task<Result<SyncResult>> run_printer_sync(std::shared_ptr<AuthService> auth, HttpClient client,
                                                 std::chrono::milliseconds cups_limit = kCupsAnswerLimit);

}  // namespace tembra
