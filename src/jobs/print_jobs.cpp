#include "jobs/print_jobs.h"

#include <exception>

#include "auth/organizations.h"
#include "auth/printer_api.h"
#include "auth/storage.h"
#include "net/http_status.h"
#include "common/log.h"
#include "jobs/hand_over.h"
#include "jobs/render.h"

namespace tembra {

namespace {

// The lambda is built outside any coroutine (GCC 12 mishandles lambda captures inside them).
// A failed task reads as no matching printer.
Blocking<Result<std::vector<ResolvedTarget>>> start_resolving(std::vector<TargetPrinter> targets,
                                                              std::string device_id,
                                                              std::chrono::milliseconds limit) {
    return Runtime::instance().run_blocking(
        [targets = std::move(targets), device_id = std::move(device_id),
         limit]() -> Result<std::vector<ResolvedTarget>> {
            try {
                return resolve_target_printers(targets, device_id, limit);
            } catch (...) {
                return std::vector<ResolvedTarget>{};
            }
        });
}

// What the checks made on a job's arrival found: the job belongs to the selected organization.
struct CheckedJob {
    std::string event_type;
    std::vector<TargetPrinter> targets;
    OrganizationInfo organization;
    std::string order_id;
};

// The followed CUPS jobs of one print job, counted so that the job ends after the last of them.
class FollowedTickets {
public:
    void start() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void finish() {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --running_ == 0;
        }
        if (last) ended_.notify_one();
    }
    QCoro::Task<> all_ended() {
        while (true) {
            bool done = false;
            {
                std::lock_guard lock(mutex_);
                done = running_ == 0;
            }
            if (done) break;
            Race race;
            race.add(ended_, 0);
            co_await race.wait();
        }
    }

private:
    std::mutex mutex_;
    int running_ = 0;
    Notify ended_;
};

// The checks of a job, made when its event arrives: its organization, its targets, the
// signed-in session and the selected organization; none when the job is not for it.
QCoro::Task<std::optional<CheckedJob>> check_job(PrintService* service, std::string event_name, const JsonDocument* payload);

// The printing of a checked job: its printers, then a ticket for each, its reports posted on
// `reports`. Ends once every ticket was
// handed to CUPS (or failed before); the followed ones end on their own and count in `followed`.
QCoro::Task<> print_job(std::shared_ptr<PrintService> service, std::shared_ptr<ReportChain> reports, CheckedJob job,
                        const json* payload, std::uint64_t place, std::shared_ptr<FollowedTickets> followed);

}  // namespace

std::optional<HttpRequest> status_report_request(PrintService& service, const OrganizationInfo& organization,
                                                 const std::string& order_id, const std::string& printer_name,
                                                 const std::string& status, const std::optional<std::string>& error) {
    AuthService& auth = service.auth();
    const auto& api_url = auth.api_url();
    auto token = auth.access_token();
    if (!api_url || !token) return std::nullopt;
    Result<std::string> url = printer_api_url(*api_url, organization.id, PrinterApiResource::Events);
    if (!url) {
        log_error(lc_jobs, "[print-jobs] Failed to emit print status: " + url.error());
        return std::nullopt;
    }

    json data = json::object();
    data["deviceId"] = get_or_create_device_id(auth.app_data_dir());
    data["orderId"] = order_id;
    data["printerName"] = printer_name;
    data["status"] = status;
    if (error) data["error"] = *error;
    json body = json::object();
    body["channel"] = "default";
    body["event"] = "print.status";
    body["data"] = std::move(data);

    return authorized_json_post(std::move(*url), *token, body.dump());
}

QCoro::Task<> send_status_report(PrintService& service, HttpRequest request) {
    auto response = co_await service.client().send(std::move(request));
    if (!response) {
        log_error(lc_jobs, "[print-jobs] Failed to emit print status: " + response.error());
    } else if (response->status < 200 || response->status > 299) {
        log_error(lc_jobs, "[print-jobs] Failed to emit print status: HTTP " + status_with_reason(response->status));
    }
}

QCoro::Task<> report_job_status(PrintService& service, const OrganizationInfo& organization, std::string order_id,
                                std::string printer_name, std::string status, std::optional<std::string> error) {
    auto request = status_report_request(service, organization, order_id, printer_name, status, error);
    if (!request) co_return;
    co_await send_status_report(service, std::move(*request));
}

ReportChain::ReportChain(std::shared_ptr<PrintService> service) : service_(std::move(service)) {}

void ReportChain::post(std::optional<HttpRequest> request) {
    if (!request) return;
    // The work is built here, outside any coroutine (GCC 12 mishandles lambda captures inside
    // them).
    queue_->post([service = service_, request = std::move(*request)]() {
        return send_status_report(*service, request);
    });
}

QCoro::Task<> handle_print_event(std::shared_ptr<PrintService> service, std::string event_name, LazyJson payload,
                                 SeenEventIds::Claim event) {
    // The job's place in the order of arrival, which its printers' tickets keep.
    HandOverOrder::Place place(service->hand_over());
    // The job's own checks are made as it arrives: a job that waits for its turn has been
    // told "received" and runs to its end, whatever becomes of the session meanwhile.
    std::optional<CheckedJob> job;
    {
        // Parsed for the checks only: a waiting job keeps the payload's text, a fraction of its
        // parsed size.
        const JsonDocument parsed = payload.document();
        job = co_await check_job(service.get(), std::move(event_name), &parsed);
    }
    if (!job) co_return;

    // The job's reports go out one after another beside the printing, which never waits for
    // their answers.
    auto reports = std::make_shared<ReportChain>(service);
    // Received, once per job.
    reports->post(status_report_request(*service, job->organization, job->order_id, "", "received", std::nullopt));
    // Accepted: a later delivery of the event is a repeat.
    event.keep();

    // Jobs take their turn in the order they came; the turn is given back once every ticket of
    // the job is with CUPS, so a printer that takes nothing holds back no other job.
    co_await service->job_slots().acquire();
    std::optional<JobSlots::Held> turn(std::in_place, service->job_slots());
    auto followed = std::make_shared<FollowedTickets>();
    {
        const json body = std::move(payload).value();
        co_await print_job(service, reports, std::move(*job), &body, place.id(), followed);
    }
    turn.reset();
    // The job ends once CUPS ended each of its tickets and the reports have gone out.
    co_await followed->all_ended();
    co_await reports->drained();
}

namespace {

// Follows one ticket's CUPS job to its end and reports how it went.
QCoro::Task<> follow_ticket(std::shared_ptr<PrintService> service, std::shared_ptr<ReportChain> reports,
                            std::string event_type, OrganizationInfo organization, std::string order_id,
                            std::string printer, CupsJobRef cups_job, std::uint64_t prepared,
                            std::shared_ptr<FollowedTickets> followed) {
    Result<void> ended = co_await service->follower().follow(std::move(cups_job), prepared);
    if (ended) {
        log_info(lc_jobs, "[print-jobs] " + event_type + " printed successfully on " + printer);
        reports->post(status_report_request(*service, organization, order_id, printer, "completed", std::nullopt));
    } else {
        log_error(lc_jobs, "[print-jobs] Failed to print " + event_type + " on " + printer + ": " + ended.error());
        reports->post(status_report_request(*service, organization, order_id, printer, "failed", ended.error()));
    }
    followed->finish();
}

QCoro::Task<std::optional<CheckedJob>> check_job(PrintService* service, std::string event_name, const JsonDocument* payload_ptr) {
    const json& payload = payload_ptr->value;
    // The event type: the name without every leading "print.".
    std::string_view type_view = event_name;
    while (type_view.substr(0, 6) == "print.") type_view.remove_prefix(6);
    const std::string event_type(type_view);

    // The organization the job belongs to.
    const json* org_value = nullptr;
    if (payload.is_object()) {
        auto it = payload.find("organizationId");
        if (it != payload.end()) org_value = &*it;
    }
    if (!org_value || !org_value->is_string()) {
        log_warn(lc_jobs, "[print-jobs] " + event_type + " payload has no organizationId");
        co_return std::nullopt;
    }
    const std::string organization_id = org_value->get<std::string>();

    // The targets.
    auto targets = read_target_printers(JsonRef(*payload_ptr).member("targetPrinters"));
    if (!targets) {
        log_warn(lc_jobs, "[print-jobs] Invalid " + event_type + " targetPrinters: " + targets.error());
        co_return std::nullopt;
    }

    // A signed-in user with a selected organization.
    AuthService& auth = service->auth();
    co_await auth.ensure_session_loaded();
    if (!auth.current_user()) {
        log_warn(lc_jobs, "[print-jobs] No organization selected, skipping");
        co_return std::nullopt;
    }
    auto organization = load_selected_organization(auth);
    if (!organization) {
        log_warn(lc_jobs, "[print-jobs] No organization selected, skipping");
        co_return std::nullopt;
    }

    // The job must belong to that organization.
    if (organization->id != organization_id) {
        log_debug(lc_jobs, "[print-jobs] Event org mismatch: " + organization_id + " !== " + organization->id);
        co_return std::nullopt;
    }

    // The order id.
    std::string order_id = "unknown";
    if (auto it = payload.find("orderId"); it != payload.end() && it->is_string()) order_id = it->get<std::string>();

    co_return CheckedJob{event_type, std::move(*targets), std::move(*organization), std::move(order_id)};
}

QCoro::Task<> print_job(std::shared_ptr<PrintService> service, std::shared_ptr<ReportChain> reports, CheckedJob job,
                        const json* payload_ptr, std::uint64_t place, std::shared_ptr<FollowedTickets> followed) {
    const json& payload = *payload_ptr;
    const std::string& event_type = job.event_type;
    const OrganizationInfo& organization = job.organization;
    const std::string& order_id = job.order_id;
    auto targets = std::optional<std::vector<TargetPrinter>>(std::move(job.targets));
    AuthService& auth = service->auth();

    // The targets meant for this device, each resolved to one of this computer's queues.
    const std::string device_id = get_or_create_device_id(auth.app_data_dir());
    const std::vector<std::string> device_targets = device_target_names(*targets, device_id);
    Blocking<Result<std::vector<ResolvedTarget>>> future =
        start_resolving(std::move(*targets), device_id, service->options().cups_answer_limit);
    Result<std::vector<ResolvedTarget>> lookup = co_await await_future(std::move(future));

    // CUPS did not answer: nothing can be known of its printers, so each of this device's
    // targets fails under the name it asked for rather than the job ending unreported.
    if (!lookup) {
        for (const std::string& name : device_targets) {
            log_error(lc_jobs, "[print-jobs] Failed to print " + event_type + " on " + name + ": " + lookup.error());
            reports->post(status_report_request(*service, organization, order_id, name, "failed", lookup.error()));
        }
        co_return;
    }
    std::vector<ResolvedTarget> resolved = std::move(*lookup);

    // None of the targets is for this computer, or none of its printers is there.
    if (resolved.empty()) {
        log_warn(lc_jobs, "[print-jobs] No matching printers for " + event_type);
        co_return;
    }

    // The printers this job hands tickets to, so that later jobs for them keep behind it.
    std::vector<std::string> queues;
    for (const auto& target : resolved) queues.push_back(target.queue);
    service->hand_over().resolved(place, queues);

    // Each printer in turn: the next one starts once the ticket of this one is with CUPS,
    // which then prints it while the job goes on.
    for (const auto& target : resolved) {
        if (target.requested) {
            log_warn(lc_jobs, "[print-jobs] Target printer \"" + *target.requested + "\" not found, using default");
            json fallback = json::object();
            fallback["requestedName"] = *target.requested;
            fallback["fallbackName"] = target.printer;
            service->emit_event("printerFallback", fallback);
        }
        reports->post(status_report_request(*service, organization, order_id, target.printer, "printing", std::nullopt));
        // CUPS's notices of the ticket's end reach the follower only when asked for before it is submitted.
        const std::uint64_t prepared = co_await service->follower().prepare();
        // The queue the target was resolved to prints, whatever other destination shares its name.
        auto printed = co_await render_and_print(*service, event_type, payload, target.queue,
                                                 HandOverTurn{&service->hand_over(), place});
        service->hand_over().handed(place, target.queue);
        if (!printed) {
            log_error(lc_jobs, "[print-jobs] Failed to print " + event_type + " on " + target.printer + ": " +
                                   printed.error());
            reports->post(status_report_request(*service, organization, order_id, target.printer, "failed",
                                                printed.error()));
            continue;
        }
        followed->start();
        // Runs on by itself; the job counts it in `followed`.
        (void)follow_ticket(service, reports, event_type, organization, order_id, target.printer, *printed, prepared,
                            followed);
    }
}

}  // namespace

}  // namespace tembra
