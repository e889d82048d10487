#include "jobs/status_reports.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <cctype>

#include "common/log.h"
#include "jobs/print_jobs.h"
#include "jobs/job_pipeline.h"
#include "net/http_status.h"
#include "runtime/clock.h"

namespace tembra {

namespace {

std::string attempt_error(const Result<HttpResponse>& answer) {
    if (!answer) return answer.error();
    return "HTTP " + status_with_reason(answer->status);
}

}  // namespace

ReportAttempt classify_report_answer(const Result<HttpResponse>& answer) {
    if (!answer) return ReportAttempt::Again;
    const int status = answer->status;
    if (status >= 200 && status <= 299) return ReportAttempt::Delivered;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return ReportAttempt::Again;
    return ReportAttempt::Refused;
}

std::optional<std::chrono::milliseconds> retry_after_pause(const HttpResponse& response,
                                                           std::chrono::system_clock::time_point now) {
    auto header = response.header("Retry-After");
    if (!header) return std::nullopt;
    std::string text = *header;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(text.begin());
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // Far more digits than any pause worth waiting for reads as the longest one.
        if (text.size() > 9) return kReportRetryAfterLimit;
        return std::min<std::chrono::milliseconds>(std::chrono::seconds(std::stoll(text)), kReportRetryAfterLimit);
    }
    // An HTTP date names its zone "GMT", which the reader takes as the offset it stands for.
    if (text.size() > 4 && text.compare(text.size() - 4, 4, " GMT") == 0) text.replace(text.size() - 3, 3, "+0000");
    const QDateTime date = QDateTime::fromString(QString::fromStdString(text), Qt::RFC2822Date);
    if (!date.isValid()) return std::nullopt;
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
    if (at <= now) return std::chrono::milliseconds(0);
    return std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(at - now),
                                               kReportRetryAfterLimit);
}

std::chrono::milliseconds next_report_pause(std::chrono::milliseconds pause, const ReportRetry& retry) {
    return std::min(pause * 2, retry.longest_pause);
}

QCoro::Task<ReportOutcome> deliver_status_report(std::shared_ptr<const JobPipeline> pipeline, ReportTarget target,
                                                 StatusReport report, std::shared_ptr<GiveUpPoint> give_up_at,
                                                 std::optional<std::string> made_with) {
    const ReportRetry& retry = pipeline->options.report_retry;
    Clock& clock = *pipeline->options.clock;
    std::chrono::milliseconds pause = retry.first_pause;
    bool failed_before = false;
    const OrganizationInfo organization{target.organization_id, {}, {}};
    while (true) {
        // Reports go out under the account that accepted the job.
        std::optional<std::string> token;
        auto user = pipeline->auth->current_user();
        if (user && user->id == target.user_id) token = pipeline->auth->access_token();
        if (!token) token = made_with;
        if (!token) co_return ReportOutcome::Refused;
        auto request = status_report_request(*pipeline->auth, organization, target.order_id, report.printer,
                                             report.status, report.error, token);
        if (!request) co_return ReportOutcome::Refused;
        Result<HttpResponse> answer = co_await pipeline->report_client.send(std::move(*request));
        const ReportAttempt attempt = classify_report_answer(answer);
        if (attempt == ReportAttempt::Delivered) {
            give_up_at->reset();
            if (failed_before) {
                log_info(lc_jobs, "[print-jobs] Print status \"" + report.status + "\" of order " + target.order_id +
                                      " delivered");
            }
            co_return ReportOutcome::Delivered;
        }
        if (attempt != ReportAttempt::Again) {
            log_error(lc_jobs, "[print-jobs] Failed to emit print status: " + attempt_error(answer));
            co_return ReportOutcome::Refused;
        }
        const auto now = clock.now();
        if (!*give_up_at) *give_up_at = now + retry.give_up_after;
        if (now >= **give_up_at) co_return ReportOutcome::GaveUp;
        std::chrono::milliseconds wait = pause;
        if (answer) {
            if (auto asked = retry_after_pause(*answer, clock.wall_now())) wait = std::max(wait, *asked);
        }
        // The first failure of each report is logged; the attempts after it only when they end.
        if (!failed_before) {
            log_warn(lc_jobs, "[print-jobs] Failed to emit print status: " + attempt_error(answer) +
                                  "; it is sent again until the service takes it");
            failed_before = true;
        }
        co_await clock.sleep(wait);
        pause = next_report_pause(pause, retry);
    }
}

}  // namespace tembra
