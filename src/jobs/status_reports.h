#pragma once
// Job status reports and their delivery. A report that meets no answer, a timeout, 408, 429 or a
// 5xx answer is sent again after pauses that grow from `first_pause` to `longest_pause` (a
// `Retry-After` answer stretches the pause), until the service takes it or the give-up bound
// passes; an answer the service refuses for good (another 4xx, 3xx) is not sent again.

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "auth/records.h"
#include "net/http.h"

namespace tembra {

struct JobPipeline;

// The first pause before a report is sent again, and the longest one.
inline constexpr std::chrono::milliseconds kReportFirstPause{1'000};
inline constexpr std::chrono::milliseconds kReportLongestPause{60'000};
// How long the reports of one job are sent again before they are given up: counted from the
// first failed attempt of the oldest report the service has not yet taken.
inline constexpr std::chrono::milliseconds kReportGiveUp = std::chrono::hours(6);
// The longest pause a `Retry-After` answer obtains.
inline constexpr std::chrono::milliseconds kReportRetryAfterLimit = std::chrono::hours(1);

struct ReportRetry {
    std::chrono::milliseconds first_pause = kReportFirstPause;
    std::chrono::milliseconds longest_pause = kReportLongestPause;
    std::chrono::milliseconds give_up_after = kReportGiveUp;
};

// One status report of a job, as it goes into the body.
struct StatusReport {
    std::string printer;  // empty for "received"
    std::string status;   // "received", "printing", "completed", "failed"
    std::optional<std::string> error;
    bool operator==(const StatusReport&) const = default;
};

// Whom the reports of one job go to: the organization of the job, under the account that
// accepted it, for its order.
struct ReportTarget {
    std::string user_id;
    std::string organization_id;
    std::string order_id;
};

// How one attempt went.
enum class ReportAttempt {
    Delivered,  // 2xx
    Again,      // no answer, a timeout, 408, 429, 5xx, or nobody signed in as the job's account
    Refused,    // any other answer: not sent again
    Unsendable  // no service base URL: nothing is ever sent
};

// Sorts an answer (or its absence) into the outcomes above.
ReportAttempt classify_report_answer(const Result<HttpResponse>& answer);

// The pause a `Retry-After` header asks for (seconds, or an HTTP date measured against `now`);
// none for a header that is absent or unreadable.
std::optional<std::chrono::milliseconds> retry_after_pause(const HttpResponse& response,
                                                           std::chrono::system_clock::time_point now);

// The pause after `pause`: twice as long, at most `retry.longest_pause`.
std::chrono::milliseconds next_report_pause(std::chrono::milliseconds pause, const ReportRetry& retry);

// How the delivery of one report ended.
enum class ReportOutcome { Delivered, Refused, GaveUp };

// Sends one report with `pipeline`'s report client, clock and retries until the service takes it,
// refuses it, or the job's give-up point passes.
// Each attempt goes under the access token of the job's account while it is signed in, else
// under `made_with` (the token of the moment the report was made); without either the report
// is not sent (and nothing is logged).
// `give_up_at` is the job's: set at the first failed attempt, cleared once a report gets through.
using GiveUpPoint = std::optional<std::chrono::steady_clock::time_point>;
QCoro::Task<ReportOutcome> deliver_status_report(std::shared_ptr<const JobPipeline> pipeline, ReportTarget target,
                                                 StatusReport report, std::shared_ptr<GiveUpPoint> give_up_at,
                                                 std::optional<std::string> made_with = std::nullopt);

}  // namespace tembra
