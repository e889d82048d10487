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
#include "jobs/print_service.h"
#include "jobs/targets.h"
#include "runtime/ordered_queue.h"

namespace tembra {

// The request of one job status report for the organization's events endpoint, with the access
// token and device id of this moment; none without a service base URL or an access token.
std::optional<HttpRequest> status_report_request(PrintService& service, const OrganizationInfo& organization,
                                                 const std::string& order_id, const std::string& printer_name,
                                                 const std::string& status, const std::optional<std::string>& error);

// Sends one report on the service's report client; a failed one is logged and otherwise ignored.
QCoro::Task<> send_status_report(PrintService& service, HttpRequest request);

// Posts one job status to the organization's events endpoint. Nothing is sent without a service
// base URL or an access token; a failed report is logged and otherwise ignored.
QCoro::Task<> report_job_status(PrintService& service, const OrganizationInfo& organization,
                                std::string order_id, std::string printer_name, std::string status,
                                std::optional<std::string> error = std::nullopt);

// The status reports of one job: each goes out once every report posted before it has been
// answered or has failed, on the runtime thread, beside the job. Posting never waits, so a
// report endpoint that stalls holds back only the later reports, never the paper.
class ReportChain {
public:
    explicit ReportChain(std::shared_ptr<PrintService> service);
    // Queues the report behind the earlier ones (nothing for none).
    void post(std::optional<HttpRequest> request);
    // Resumes once every report posted so far has gone out or failed.
    QCoro::Task<> drained() { return queue_->drained(); }

private:
    const std::shared_ptr<PrintService> service_;
    const std::shared_ptr<OrderedQueue> queue_ = OrderedQueue::create();
};

// The body of one job task. The job first waits for its turn among the service's job slots
// (in the order the jobs came); it holds the turn while it renders and prints, then gives it
// back and ends once its reports have gone out. While it waits for its turn it keeps the payload
// as it came (the text of an event), parsed for its checks and again when its turn comes, so a
// backlog of jobs holds no parsed payloads; the checks see the keys its text repeated, which its
// records refuse. `event` is the hold on the event's id: kept once
// the job is accepted ("received" posted), given back when its checks turn it away.
QCoro::Task<> handle_print_event(std::shared_ptr<PrintService> service, std::string event_name, LazyJson payload,
                                 SeenEventIds::Claim event = {});

}  // namespace tembra
