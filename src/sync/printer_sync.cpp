/*
 * Runs one printer sync. It checks the session, the organization and the API URL, lists the
 * printers on the blocking pool, and posts them with the device id. The HTTP answer is then turned
 * into a SyncResult. The file also serializes SyncResult and parses the rate-limit header that a
 * 429 answer carries.
 */
#include "sync/printer_sync.h"

#include <exception>
#include <limits>
#include <vector>

#include "auth/organizations.h"
#include "auth/printer_api.h"
#include "auth/storage.h"
#include "net/http_status.h"
#include "common/log.h"
#include "runtime/runtime.h"
#include "sync/printer_list.h"

namespace tembra {

ordered_json to_ordered_json(const SyncResult& result) {
    ordered_json out = ordered_json::object();
    out["success"] = result.success;
    out["synced"] = result.synced;
    out["failed"] = result.failed;
    // Optional keys are written only when present, so a plain success serializes to three keys.
    if (result.rate_limited) out["rateLimited"] = *result.rate_limited;
    if (result.retry_after) out["retryAfter"] = *result.retry_after;
    return out;
}

std::optional<std::int64_t> parse_rate_limit_remaining(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        // Any character outside visible ASCII and tab rejects the whole value before the sign is
        // looked at.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    if (i == value.size()) return std::nullopt;
    // Accumulate as a negative number so that the smallest value fits.
    std::int64_t acc = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < value.size(); ++i) {
        char c = value[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // This keeps acc * 10 - digit at or above kMin. At acc = -922337203685477580, digit 8
        // passes and reaches kMin exactly; digit 9 gives (kMin + 9) / 10 = -922337203685477579, so
        // it is refused.
        if (acc < (kMin + digit) / 10) return std::nullopt;
        acc = acc * 10 - digit;
    }
    // A negative count of remaining requests tells the caller nothing it could wait for.
    if (negative && acc != 0) return std::nullopt;
    // kMin here means the text was 9223372036854775808, whose negation would overflow. As an
    // example, "42" builds acc as -4, then -42, and the function returns 42.
    if (acc == kMin) return std::nullopt;
    return -acc;
}

namespace {

// The first of the header's values. The HTTP client hands over a header that came several times
// as one value, the occurrences joined by ", ", in the order they came.
std::string_view first_occurrence(std::string_view value) { return value.substr(0, value.find(", ")); }

// The CUPS listing blocks, so it runs on the runtime's blocking pool and the coroutine awaits its
// future instead of stalling its thread.
Blocking<Result<std::vector<json>>> start_listing(std::chrono::milliseconds limit) {
    return Runtime::instance().run_blocking_result(
        [limit]() -> Result<std::vector<json>> { return list_printers_for_sync(limit); });
}

}  // namespace

QCoro::Task<Result<SyncResult>> run_printer_sync(std::shared_ptr<AuthService> auth, HttpClient client,
                                                 std::chrono::milliseconds cups_limit) {
    co_await auth->ensure_session_loaded();
    auto token = auth->access_token();
    // With no access token the sync fails before the organization or URL are looked at.
    if (!token) co_return make_error("Not authenticated");

    co_await auth->ensure_session_loaded();
    if (!auth->current_user()) co_return make_error("No organization selected");
    // A missing current user and a missing selected organization both fail with the same message.
    auto organization = load_selected_organization(*auth);
    if (!organization) co_return make_error("No organization selected");

    const auto& api_url = auth->api_url();
    if (!api_url) co_return make_error("API_URL is not configured");
    Result<std::string> url = printer_api_url(*api_url, organization->id, PrinterApiResource::Printers);
    if (!url) co_return std::move(url).take_error();

    // The listing starts only after the URL is built, so configuration errors never wait on CUPS.
    Blocking<Result<std::vector<json>>> future = start_listing(cups_limit);
    Result<std::vector<json>> listed = co_await await_future(std::move(future));
    if (!listed) {
        log_error(lc_sync, "[sync] Failed to sync printers: " + listed.error());
        co_return std::move(listed).take_error();
    }
    std::vector<json>& printers = *listed;
    const std::uint64_t count = printers.size();

    // An empty list counts as a success with zero synced, and no request is sent.
    if (printers.empty()) {
        log_info(lc_sync, "[sync] No printers available to sync");
        co_return SyncResult{true, 0, 0, std::nullopt, std::nullopt};
    }

    json body = json::object();
    body["deviceId"] = get_or_create_device_id(auth->app_data_dir());
    // The printers are moved into the body, which is why `count` was taken beforehand.
    body["printers"] = json(std::move(printers));

    auto response = co_await client.send(authorized_json_post(std::move(*url), *token, body.dump()));
    // A transport failure is a SyncResult with every printer counted as failed, not an error
    // result.
    if (!response) {
        log_error(lc_sync, "[sync] Failed to sync printers: " + response.error());
        co_return SyncResult{false, 0, count, std::nullopt, std::nullopt};
    }
    const int status = response->status;
    if (status >= 200 && status <= 299) {
        log_info(lc_sync, "[sync] Synced " + std::to_string(count) + " printer(s) to organization " + organization->id);
        co_return SyncResult{true, count, 0, std::nullopt, std::nullopt};
    }
    // On a 429 answer, rate_limited is set to true. retry_after stays empty when the header is
    // absent or does not parse; a header of "30, 10" yields 30 from its first occurrence.
    if (status == 429) {
        std::optional<std::int64_t> retry_after;
        if (auto header = response->header("X-RateLimit-Remaining")) {
            retry_after = parse_rate_limit_remaining(first_occurrence(*header));
        }
        log_warn(lc_sync, "[sync] Rate limited");
        co_return SyncResult{false, 0, count, true, retry_after};
    }
    // Every other status, including 1xx and 3xx, counts all printers as failed.
    log_error(lc_sync, "[sync] Failed to sync printers: HTTP " + status_with_reason(status));
    co_return SyncResult{false, 0, count, std::nullopt, std::nullopt};
}

}  // namespace tembra
