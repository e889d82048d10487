#include "jobs/print_jobs.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "auth/organizations.h"
#include "auth/printer_api.h"
#include "auth/storage.h"
#include "common/log.h"
#include "jobs/hand_over.h"
#include "jobs/render.h"

namespace tembra {

namespace {

// The lambda is built outside any coroutine (GCC 12 mishandles lambda captures inside them).
// A failed task reads as no matching printer.
Blocking<Result<std::vector<ResolvedTarget>>> start_resolving(std::vector<TargetPrinter> targets, std::string device_id,
                                                              std::chrono::milliseconds limit) {
    return Runtime::instance().run_blocking([targets = std::move(targets), device_id = std::move(device_id),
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
    std::string user_id;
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
QCoro::Task<std::optional<CheckedJob>> check_job(const JobPipeline* pipeline, std::string event_name,
                                                 const JsonDocument* payload);

// The printing of a checked job: its printers, then a ticket for each, its reports posted on
// `reports`. Ends once every ticket was
// handed to CUPS (or failed before); the followed ones end on their own and count in `followed`.
QCoro::Task<> print_job(std::shared_ptr<const JobPipeline> pipeline, std::shared_ptr<ReportChain> reports,
                        CheckedJob job, const json* payload, std::uint64_t place,
                        std::shared_ptr<FollowedTickets> followed, std::uint64_t journal_id);

// Follows one ticket's CUPS job to its end and reports how it went; the ticket is `ticket` of
// the journal's job `journal_id`.
QCoro::Task<> follow_ticket(std::shared_ptr<const JobPipeline> pipeline, std::shared_ptr<ReportChain> reports,
                            std::string event_type, std::string printer, CupsJobRef cups_job, std::uint64_t prepared,
                            std::uint64_t journal_id, std::size_t ticket, std::shared_ptr<FollowedTickets> followed);

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The journal's changes of a job, made outside the coroutines (GCC 12 mishandles lambda captures
// inside them).
void journal_resolved(JobJournal& journal, std::uint64_t id, const std::vector<ResolvedTarget>& resolved) {
    journal.update(id, [&resolved](JournalJob& entry) {
        entry.resolved = true;
        for (const auto& target : resolved) entry.tickets.push_back(JournalTicket{target.printer, target.queue});
    });
}
void journal_printed(JobJournal& journal, std::uint64_t id) {
    journal.update(id, [](JournalJob& entry) {
        entry.resolved = true;
        entry.printed = true;
    });
}
void journal_ticket_ended(JobJournal& journal, std::uint64_t id, std::size_t ticket) {
    journal.update(id, [ticket](JournalJob& entry) {
        if (ticket < entry.tickets.size()) entry.tickets[ticket].state = JournalTicket::State::Ended;
    });
}
void journal_ticket_with_cups(JobJournal& journal, std::uint64_t id, std::size_t ticket, const CupsJobRef& cups_job) {
    journal.update(id, [ticket, &cups_job](JournalJob& entry) {
        if (ticket >= entry.tickets.size()) return;
        entry.tickets[ticket].state = JournalTicket::State::WithCups;
        entry.tickets[ticket].cups_job = cups_job.id;
        entry.tickets[ticket].created = cups_job.created;
    });
}

}  // namespace

std::optional<HttpRequest> status_report_request(AuthService& auth, const OrganizationInfo& organization,
                                                 const std::string& order_id, const std::string& printer_name,
                                                 const std::string& status, const std::optional<std::string>& error,
                                                 const std::optional<std::string>& given_token) {
    const auto& api_url = auth.api_url();
    auto token = given_token ? given_token : auth.access_token();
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

ReportChain::ReportChain(std::shared_ptr<const JobPipeline> pipeline, ReportTarget target, std::uint64_t journal_id)
    : pipeline_(std::move(pipeline)),
      target_(std::move(target)),
      journal_id_(journal_id) {}

void ReportChain::post(StatusReport report, bool journaled) {
    if (!journaled) pipeline_->journal->push_report(journal_id_, report);
    pipeline_->quit->report_started();
    // A report made while the job's account is signed in goes out under its token of this moment
    // should the account sign out before the report's turn; one made later is not sent.
    std::optional<std::string> made_with;
    auto user = pipeline_->auth->current_user();
    if (user && user->id == target_.user_id) made_with = pipeline_->auth->access_token();
    // The work is built here, outside any coroutine (GCC 12 mishandles lambda captures inside
    // them).
    queue_->post([self = shared_from_this(), report = std::move(report), made_with = std::move(made_with)]() {
        return self->send(report, made_with);
    });
}

QCoro::Task<> ReportChain::send(StatusReport report, std::optional<std::string> made_with) {
    auto self = shared_from_this();
    // Once the job's reports were given up, the later ones go the same way: the service has not
    // taken one for the whole bound.
    if (!gave_up_) {
        // A report the service takes is one the journal already holds: a crash right after it
        // never leaves the service knowing of a job that the next start does not.
        co_await pipeline_->journal->flushed(kJournalFlushWait);
        ReportOutcome outcome = co_await deliver_status_report(pipeline_, target_, report, give_up_at_, made_with);
        if (outcome == ReportOutcome::GaveUp) {
            gave_up_ = true;
            log_error(lc_jobs, "[print-jobs] Gave up the status reports of order " + target_.order_id +
                                   ": the service took none for " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::minutes>(
                                                      pipeline_->options.report_retry.give_up_after)
                                                      .count()) +
                                   " minute(s)");
        }
    }
    pipeline_->journal->pop_report(journal_id_);
    pipeline_->quit->report_ended();
}

QCoro::Task<> handle_print_event(std::shared_ptr<const JobPipeline> pipeline, std::string event_name, LazyJson payload,
                                 SeenEventIds::Claim event) {
    // The job's place in the order of arrival, which its printers' tickets keep.
    HandOverOrder::Place place(*pipeline->hand_over);
    // The job's own checks are made as it arrives: a job that waits for its turn has been
    // told "received" and runs to its end, whatever becomes of the session meanwhile.
    std::optional<CheckedJob> job;
    json targets = json::array();  // as the event gave them, for the journal
    {
        // Parsed for the checks only: a waiting job keeps the payload's text, a fraction of its
        // parsed size.
        const JsonDocument parsed = payload.document();
        job = co_await check_job(pipeline.get(), std::move(event_name), &parsed);
        if (job) targets = parsed.value.at("targetPrinters");
    }
    if (!job) co_return;

    // The job is journaled from here on, until it is finished with the service.
    JournalJob entry;
    entry.user_id = job->user_id;
    entry.organization_id = job->organization.id;
    entry.order_id = job->order_id;
    entry.event_type = job->event_type;
    entry.targets = std::move(targets);
    entry.accepted = unix_now();
    const std::uint64_t journal_id = pipeline->journal->add(std::move(entry));

    // The job's reports go out one after another beside the printing, which never waits for
    // their answers.
    auto reports = std::make_shared<ReportChain>(
        pipeline, ReportTarget{job->user_id, job->organization.id, job->order_id}, journal_id);
    // Received, once per job.
    reports->post(StatusReport{"", "received", std::nullopt});
    // Accepted: a later delivery of the event is a repeat.
    event.keep();

    // Jobs take their turn in the order they came; the turn is given back once every ticket of
    // the job is with CUPS, so a printer that takes nothing holds back no other job.
    co_await pipeline->job_slots->acquire();
    std::optional<JobSlots::Held> turn(std::in_place, *pipeline->job_slots);
    auto followed = std::make_shared<FollowedTickets>();
    {
        const json body = std::move(payload).value();
        co_await print_job(pipeline, reports, std::move(*job), &body, place.id(), followed, journal_id);
    }
    journal_printed(*pipeline->journal, journal_id);
    turn.reset();
    // The job ends once CUPS ended each of its tickets and the reports have gone out.
    co_await followed->all_ended();
    co_await reports->drained();
}

namespace {

QCoro::Task<> follow_ticket(std::shared_ptr<const JobPipeline> pipeline, std::shared_ptr<ReportChain> reports,
                            std::string event_type, std::string printer, CupsJobRef cups_job, std::uint64_t prepared,
                            std::uint64_t journal_id, std::size_t ticket, std::shared_ptr<FollowedTickets> followed) {
    Result<void> ended = co_await pipeline->follower->follow(std::move(cups_job), prepared);
    if (ended) {
        log_info(lc_jobs, "[print-jobs] " + event_type + " printed successfully on " + printer);
        reports->post(StatusReport{printer, "completed", std::nullopt});
    } else {
        log_error(lc_jobs, "[print-jobs] Failed to print " + event_type + " on " + printer + ": " + ended.error());
        reports->post(StatusReport{printer, "failed", ended.error()});
    }
    journal_ticket_ended(*pipeline->journal, journal_id, ticket);
    if (followed) followed->finish();
}

QCoro::Task<std::optional<CheckedJob>> check_job(const JobPipeline* pipeline, std::string event_name,
                                                 const JsonDocument* payload_ptr) {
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
    AuthService& auth = *pipeline->auth;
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

    co_return CheckedJob{auth.current_user()->id, event_type, std::move(*targets), std::move(*organization),
                         std::move(order_id)};
}

QCoro::Task<> print_job(std::shared_ptr<const JobPipeline> pipeline, std::shared_ptr<ReportChain> reports,
                        CheckedJob job, const json* payload_ptr, std::uint64_t place,
                        std::shared_ptr<FollowedTickets> followed, std::uint64_t journal_id) {
    const json& payload = *payload_ptr;
    const std::string& event_type = job.event_type;
    auto targets = std::optional<std::vector<TargetPrinter>>(std::move(job.targets));
    AuthService& auth = *pipeline->auth;

    // The targets meant for this device, each resolved to one of this computer's queues.
    const std::string device_id = get_or_create_device_id(auth.app_data_dir());
    const std::vector<std::string> device_targets = device_target_names(*targets, device_id);
    Blocking<Result<std::vector<ResolvedTarget>>> future =
        start_resolving(std::move(*targets), device_id, pipeline->options.cups_answer_limit);
    Result<std::vector<ResolvedTarget>> lookup = co_await await_future(std::move(future));

    // CUPS did not answer: nothing can be known of its printers, so each of this device's
    // targets fails under the name it asked for rather than the job ending unreported.
    if (!lookup) {
        for (const std::string& name : device_targets) {
            log_error(lc_jobs, "[print-jobs] Failed to print " + event_type + " on " + name + ": " + lookup.error());
            reports->post(StatusReport{name, "failed", lookup.error()});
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
    pipeline->hand_over->resolved(place, queues);
    journal_resolved(*pipeline->journal, journal_id, resolved);

    // Each printer in turn: the next one starts once the ticket of this one is with CUPS,
    // which then prints it while the job goes on.
    for (std::size_t ticket = 0; ticket < resolved.size(); ++ticket) {
        const ResolvedTarget& target = resolved[ticket];
        if (target.requested) {
            log_warn(lc_jobs, "[print-jobs] Target printer \"" + *target.requested + "\" not found, using default");
            json fallback = json::object();
            fallback["requestedName"] = *target.requested;
            fallback["fallbackName"] = target.printer;
            if (pipeline->app.shell) pipeline->app.shell->emit_event("printerFallback", fallback);
        }
        reports->post(StatusReport{target.printer, "printing", std::nullopt});
        // CUPS's notices of the ticket's end reach the follower only when asked for before it is submitted.
        const std::uint64_t prepared = co_await pipeline->follower->prepare();
        // The queue the target was resolved to prints, whatever other destination shares its name.
        // Once the program is quitting no ticket goes to CUPS any more.
        Result<CupsJobRef> printed = make_error(kClosedBeforePrinted);
        if (!pipeline->quit->closing()) {
            pipeline->quit->set_journal_ticket(place, journal_id, ticket);
            printed = co_await render_and_print(*pipeline, event_type, payload, target.queue,
                                                HandOverTurn{pipeline->hand_over.get(), place});
            pipeline->quit->clear_journal_ticket(place);
        }
        pipeline->hand_over->handed(place, target.queue);
        if (!printed) {
            log_error(lc_jobs,
                      "[print-jobs] Failed to print " + event_type + " on " + target.printer + ": " + printed.error());
            reports->post(StatusReport{target.printer, "failed", printed.error()});
            journal_ticket_ended(*pipeline->journal, journal_id, ticket);
            continue;
        }
        const CupsJobRef cups_job = *printed;
        journal_ticket_with_cups(*pipeline->journal, journal_id, ticket, cups_job);
        followed->start();
        // Runs on by itself; the job counts it in `followed`.
        (void)follow_ticket(pipeline, reports, event_type, target.printer, cups_job, prepared, journal_id, ticket,
                            followed);
    }
}

// Fails a ticket that never reached CUPS in the run that took it (or may have, while it was
// handed over): it is not printed late.
void fail_unprinted(ReportChain& reports, const std::string& event_type, const std::string& printer,
                    const char* reason = kClosedBeforePrinted) {
    log_error(lc_jobs, "[print-jobs] Failed to print " + event_type + " on " + printer + ": " + reason);
    reports.post(StatusReport{printer, "failed", std::string(reason)});
}

// Finishes one job the previous run left unfinished.
QCoro::Task<> finish_inherited(std::shared_ptr<const JobPipeline> pipeline, JournalJob job) {
    auto reports =
        std::make_shared<ReportChain>(pipeline, ReportTarget{job.user_id, job.organization_id, job.order_id}, job.id);
    // What the service has not yet taken goes first, in its order.
    for (auto& report : job.reports) reports->post(std::move(report), true);
    auto followed = std::make_shared<FollowedTickets>();
    if (!job.resolved) {
        // The job never came to its printers: each one it would have printed on fails by name.
        auto targets = read_target_printers(job.targets);
        if (targets) {
            const std::string device_id = get_or_create_device_id(pipeline->auth->app_data_dir());
            const std::vector<std::string> names = device_target_names(*targets, device_id);
            auto lookup = co_await await_future(
                start_resolving(std::move(*targets), device_id, pipeline->options.cups_answer_limit));
            if (lookup) {
                for (const auto& target : *lookup) fail_unprinted(*reports, job.event_type, target.printer);
            } else {
                for (const auto& name : names) fail_unprinted(*reports, job.event_type, name);
            }
        }
    } else {
        for (std::size_t ticket = 0; ticket < job.tickets.size(); ++ticket) {
            const JournalTicket& t = job.tickets[ticket];
            if (t.state == JournalTicket::State::Waiting || t.state == JournalTicket::State::Handing) {
                fail_unprinted(
                    *reports, job.event_type, t.printer,
                    t.state == JournalTicket::State::Handing ? kClosedWhileHandedOver : kClosedBeforePrinted);
                journal_ticket_ended(*pipeline->journal, job.id, ticket);
            } else if (t.state == JournalTicket::State::WithCups) {
                // CUPS has it: it is followed to its end like any other.
                followed->start();
                // Followed without a preparation of this run: a job that CUPS no longer knows is
                // reported as one that may have printed.
                (void)follow_ticket(pipeline, reports, job.event_type, t.printer,
                                    CupsJobRef{t.queue, t.cups_job, t.created}, 0, job.id, ticket, followed);
            }
        }
    }
    journal_printed(*pipeline->journal, job.id);
    co_await followed->all_ended();
    co_await reports->drained();
}

// The lambda is built outside any coroutine (GCC 12 mishandles lambda captures inside them).
void spawn_finish(std::shared_ptr<const JobPipeline> pipeline, JournalJob job) {
    Runtime::instance().spawn([pipeline = std::move(pipeline), job = std::move(job)]() mutable {
        return finish_inherited(pipeline, std::move(job));
    });
}

}  // namespace

QCoro::Task<> recover_journal(std::shared_ptr<const JobPipeline> pipeline) {
    JobJournal& journal = *pipeline->journal;
    co_await journal.load();
    const std::vector<std::uint64_t> ids = journal.take_inherited();
    if (ids.empty()) co_return;
    AuthService& auth = *pipeline->auth;
    co_await auth.ensure_session_loaded();
    const auto user = auth.current_user();
    const auto organization = load_selected_organization(auth);
    if (!user || !organization) {
        // Signed out meanwhile, or the selection cannot be read just now: whose jobs these are
        // cannot be told, so none is dropped; they stay in the journal for the next start.
        log_warn(lc_jobs,
                 "[print-jobs] The jobs left by the previous run wait for the next start: no account and "
                 "organization to match them with");
        co_return;
    }

    std::vector<JournalJob> jobs;
    for (auto& job : journal.jobs()) {
        if (std::find(ids.begin(), ids.end(), job.id) != ids.end()) jobs.push_back(std::move(job));
    }
    std::vector<std::uint64_t> dropped;
    std::size_t foreign = 0;
    const auto now = std::chrono::system_clock::now();
    const auto give_up = pipeline->options.report_retry.give_up_after;
    std::vector<JournalJob> kept;
    for (auto& job : jobs) {
        if (job.user_id != user->id || job.organization_id != organization->id) {
            ++foreign;
            dropped.push_back(job.id);
        } else if (now - std::chrono::system_clock::time_point(std::chrono::seconds(job.accepted)) > give_up) {
            log_error(lc_jobs, "[print-jobs] Gave up the status reports of order " + job.order_id +
                                   ": the job is older than the time its reports are sent for");
            dropped.push_back(job.id);
        } else {
            kept.push_back(std::move(job));
        }
    }
    if (foreign > 0) {
        log_warn(lc_jobs, "[print-jobs] Dropped the job journal of another account or organization (" +
                              std::to_string(foreign) + " unfinished job(s))");
    }
    if (!dropped.empty()) journal.remove(dropped);
    if (kept.empty()) co_return;
    log_info(lc_jobs, "[print-jobs] Finishing " + std::to_string(kept.size()) + " job(s) left by the previous run");
    for (auto& job : kept) spawn_finish(pipeline, std::move(job));
}

}  // namespace tembra
