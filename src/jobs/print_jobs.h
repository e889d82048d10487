#pragma once
// Print jobs: deciding whether a print event is meant for this installation and for which of its
// printers, printing it on each, and telling the service how it went.

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/records.h"
#include "net/http.h"
#include "common/json.h"
#include "common/result.h"
#include "jobs/job_pipeline.h"
#include "jobs/status_reports.h"
#include "jobs/targets.h"
#include "runtime/ordered_queue.h"

namespace tembra {

// The request of one job status report for the organization's events endpoint, with `token` or
// else `auth`'s access token of this moment, and the device id; none without a service base URL
// or a token.
std::optional<HttpRequest> status_report_request(AuthService& auth, const OrganizationInfo& organization,
                                                 const std::string& order_id, const std::string& printer_name,
                                                 const std::string& status, const std::optional<std::string>& error,
                                                 const std::optional<std::string>& token = std::nullopt);

// The status reports of one job: each goes out once every report posted before it was taken by
// the service (sent again through outages, `deliver_status_report`), refused, or given up, on
// the runtime thread, beside the job. Posting never waits, so a report endpoint that stalls
// holds back only the later reports of the same job, never the paper or another job's reports.
// Every report stays in the job's journal entry until it is out.
class ReportChain : public std::enable_shared_from_this<ReportChain> {
public:
    ReportChain(std::shared_ptr<const JobPipeline> pipeline, ReportTarget target, std::uint64_t journal_id);
    // Queues the report behind the earlier ones; `journaled` when the journal holds it already
    // (a report left by the previous run).
    void post(StatusReport report, bool journaled = false);
    // Resumes once every report posted so far has gone out or was given up.
    QCoro::Task<> drained() { return queue_->drained(); }

private:
    QCoro::Task<> send(StatusReport report, std::optional<std::string> made_with);

    const std::shared_ptr<const JobPipeline> pipeline_;
    const ReportTarget target_;
    const std::uint64_t journal_id_;
    const std::shared_ptr<GiveUpPoint> give_up_at_ = std::make_shared<GiveUpPoint>();
    bool gave_up_ = false;  // on the runtime thread
    const std::shared_ptr<OrderedQueue> queue_ = OrderedQueue::create();
};

// The body of one job task, on `pipeline`'s parts. The job first waits for its turn among the
// job slots (in the order the jobs came); it holds the turn while it renders and prints, then gives it
// back and ends once its reports have gone out. While it waits for its turn it keeps the payload
// as it came (the text of an event), parsed for its checks and again when its turn comes, so a
// backlog of jobs holds no parsed payloads; the checks see the keys its text repeated, which its
// records refuse. `event` is the hold on the event's id: kept once
// the job is accepted ("received" posted), given back when its checks turn it away.
QCoro::Task<> handle_print_event(std::shared_ptr<const JobPipeline> pipeline, std::string event_name, LazyJson payload,
                                 SeenEventIds::Claim event = {});

// Takes up what the previous run's journal left, once signed in: jobs of another account or
// organization are dropped (one WARN line), jobs older than the reports' give-up bound are
// given up (one ERROR line each); for the others the undelivered reports are sent, tickets CUPS
// has are followed to their end and reported, and tickets that never reached CUPS are reported
// "failed" (`kClosedBeforePrinted`) without being printed.
QCoro::Task<> recover_journal(std::shared_ptr<const JobPipeline> pipeline);

}  // namespace tembra
