#include "printing/cups_jobs.h"

#include <cups/cups.h>

#include <QCoroTimer>

#include <algorithm>
#include <set>
#include <string_view>

#include "common/log.h"
#include "common/text.h"

namespace tembra {

namespace {

// A reason is shown to people and sent to the service: a backend's message is kept short.
constexpr std::size_t kReasonLimit = 400;

// Gives up at the first time out: the follower asks again next round.
int give_up(http_t*, void*) { return 0; }

// No password prompt ever: a request that needs one fails like any other.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

class Connection {
public:
    explicit Connection(std::chrono::milliseconds timeout) {
        cupsSetPasswordCB2(no_password, nullptr);
        int cancel = 0;
        http_ = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             static_cast<int>(timeout.count()), &cancel);
        if (http_) httpSetTimeout(http_, static_cast<double>(timeout.count()) / 1000.0, give_up, nullptr);
    }
    ~Connection() {
        if (http_) httpClose(http_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    http_t* get() const { return http_; }

private:
    http_t* http_ = nullptr;
};

class Response {
public:
    explicit Response(ipp_t* ipp) : ipp_(ipp) {}
    ~Response() {
        if (ipp_) ippDelete(ipp_);
    }
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ipp_t* get() const { return ipp_; }
    // Whether the scheduler answered at all.
    bool answered() const { return ipp_ != nullptr; }
    // An answer that carries no error status.
    bool ok() const { return ipp_ && ippGetStatusCode(ipp_) <= IPP_STATUS_OK_CONFLICTING; }
    ipp_status_t status() const { return ipp_ ? ippGetStatusCode(ipp_) : cupsLastError(); }

private:
    ipp_t* ipp_;
};

std::string job_uri(int id) { return "ipp://localhost/jobs/" + std::to_string(id); }

std::string printer_uri(const std::string& queue) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue.c_str());
    return uri;
}

ipp_t* new_request(ipp_op_t op) {
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

// A request about the object at `uri` (named by the operation attribute `uri_name`) that asks
// for `attributes` only.
template <std::size_t N>
ipp_t* new_attributes_request(ipp_op_t op, const char* uri_name, const std::string& uri,
                              const char* const (&attributes)[N]) {
    ipp_t* request = new_request(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uri_name, nullptr, uri.c_str());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", static_cast<int>(N), nullptr,
                  attributes);
    return request;
}

std::string text_of(ipp_attribute_t* attr) {
    const char* value = ippGetString(attr, 0, nullptr);
    return value ? utf8_lossy(value) : std::string();
}

std::vector<std::string> texts_of(ipp_attribute_t* attr) {
    std::vector<std::string> out;
    for (int i = 0; i < ippGetCount(attr); ++i) {
        const char* value = ippGetString(attr, i, nullptr);
        if (value) out.push_back(utf8_lossy(value));
    }
    return out;
}

// Reads the job attributes of one job group, starting at `attr`; answers the attribute after it.
ipp_attribute_t* read_job(ipp_t* ipp, ipp_attribute_t* attr, int& id, CupsJobState& job) {
    for (; attr && ippGetGroupTag(attr) == IPP_TAG_JOB; attr = ippNextAttribute(ipp)) {
        const char* name = ippGetName(attr);
        if (!name) break;
        const std::string_view n(name);
        if (n == "job-id") {
            id = ippGetInteger(attr, 0);
        } else if (n == "job-state") {
            job.state = ippGetInteger(attr, 0);
        } else if (n == "job-state-reasons") {
            job.reasons = texts_of(attr);
        } else if (n == "job-printer-state-message") {
            job.printer_message = text_of(attr);
        }
    }
    return attr;
}

const char* const kJobAttributes[] = {"job-id", "job-state", "job-state-reasons", "job-printer-state-message"};

// The scheduler's jobs that have not ended, of every queue and user.
bool read_active_jobs(http_t* http, std::map<int, CupsJobState>& jobs) {
    ipp_t* request = new_attributes_request(IPP_OP_GET_JOBS, "printer-uri", "ipp://localhost/", kJobAttributes);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    Response response(cupsDoRequest(http, request, "/"));
    if (!response.ok()) return false;
    ipp_t* ipp = response.get();
    for (ipp_attribute_t* attr = ippFirstAttribute(ipp); attr;) {
        if (ippGetGroupTag(attr) != IPP_TAG_JOB) {
            attr = ippNextAttribute(ipp);
            continue;
        }
        int id = 0;
        CupsJobState job;
        attr = read_job(ipp, attr, id, job);
        if (id > 0) jobs[id] = std::move(job);
        if (attr) attr = ippNextAttribute(ipp);
    }
    return true;
}

enum class Lookup { Found, Unknown, Unanswered };

// One job by its id, ended or not.
Lookup read_job_by_id(http_t* http, int id, CupsJobState& job) {
    ipp_t* request = new_attributes_request(IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", job_uri(id), kJobAttributes);
    Response response(cupsDoRequest(http, request, "/"));
    if (response.answered() && response.status() == IPP_STATUS_ERROR_NOT_FOUND) return Lookup::Unknown;
    if (!response.ok()) return Lookup::Unanswered;
    ipp_t* ipp = response.get();
    for (ipp_attribute_t* attr = ippFirstAttribute(ipp); attr; attr = ippNextAttribute(ipp)) {
        if (ippGetGroupTag(attr) != IPP_TAG_JOB) continue;
        int found = 0;
        read_job(ipp, attr, found, job);
        return job.state != 0 ? Lookup::Found : Lookup::Unanswered;
    }
    return Lookup::Unanswered;
}

std::optional<CupsQueueState> read_queue(http_t* http, const std::string& queue) {
    static const char* const attributes[] = {"printer-state", "printer-state-message", "printer-state-reasons",
                                             "printer-is-accepting-jobs"};
    ipp_t* request = new_attributes_request(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", printer_uri(queue), attributes);
    Response response(cupsDoRequest(http, request, "/"));
    if (!response.ok()) return std::nullopt;
    CupsQueueState state;
    ipp_t* ipp = response.get();
    for (ipp_attribute_t* attr = ippFirstAttribute(ipp); attr; attr = ippNextAttribute(ipp)) {
        const char* name = ippGetName(attr);
        if (!name || ippGetGroupTag(attr) != IPP_TAG_PRINTER) continue;
        const std::string_view n(name);
        if (n == "printer-state") {
            state.state = ippGetInteger(attr, 0);
        } else if (n == "printer-state-message") {
            state.message = text_of(attr);
        } else if (n == "printer-state-reasons") {
            state.reasons = texts_of(attr);
        } else if (n == "printer-is-accepting-jobs") {
            state.accepting = ippGetBoolean(attr, 0) != 0;
        }
    }
    return state;
}

// A state reason keyword in words; one without its own words loses its severity suffix and its
// hyphens.
std::string reason_words(std::string_view keyword) {
    static const std::map<std::string_view, std::string_view> words = {
        {"paused", "paused"},
        {"offline-report", "offline"},
        {"connecting-to-device", "cannot connect to the printer"},
        {"media-empty", "out of paper"},
        {"media-empty-error", "out of paper"},
        {"media-needed", "out of paper"},
        {"media-jam", "paper jam"},
        {"cover-open", "cover open"},
        {"door-open", "door open"},
        {"job-canceled-by-user", "canceled by a user"},
        {"job-canceled-by-operator", "canceled by the operator"},
        {"job-canceled-at-device", "canceled at the printer"},
        {"aborted-by-system", "stopped by the print system"},
        {"job-hold-until-specified", "held until a set time"},
        {"job-held-for-authentication", "waiting for a password"},
        {"cups-held-for-authentication", "waiting for a password"},
        {"printer-stopped", "the printer is stopped"},
        {"printer-stopped-partly", "the printer is stopped"},
        {"document-format-error", "the printer could not read the job"},
        {"document-unprintable-error", "the printer could not read the job"},
        {"job-data-insufficient", "the job has no data"},
        {"queued-in-device", "queued in the printer"},
    };
    for (std::string_view suffix : {"-error", "-warning", "-report"}) {
        if (auto it = words.find(keyword); it != words.end()) return std::string(it->second);
        if (keyword.size() > suffix.size() && keyword.substr(keyword.size() - suffix.size()) == suffix) {
            keyword.remove_suffix(suffix.size());
            break;
        }
    }
    if (auto it = words.find(keyword); it != words.end()) return std::string(it->second);
    std::string out(keyword);
    std::replace(out.begin(), out.end(), '-', ' ');
    return out;
}

// The reasons that say something to a person (not "none", not the job's ordinary progress).
std::string reasons_text(const std::vector<std::string>& reasons) {
    static const std::set<std::string_view> quiet = {"none", "job-printing", "job-incoming", "job-queued",
                                                     "job-completed-successfully", "processing-to-stop-point"};
    std::string out;
    for (const auto& r : reasons) {
        if (quiet.count(r)) continue;
        std::string w = reason_words(r);
        if (w.empty() || out.find(w) != std::string::npos) continue;
        if (!out.empty()) out += ", ";
        out += w;
    }
    return out;
}

std::string shorten(std::string text) {
    if (text.size() <= kReasonLimit) return text;
    std::size_t cut = kReasonLimit;
    while (cut > 0 && text_detail::is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
    text.resize(cut);
    return text + "…";
}

// "{head}: {detail}" for the first detail that says something.
std::string with_detail(std::string head, std::initializer_list<std::string> details) {
    for (const auto& d : details) {
        if (!d.empty()) return shorten(head + ": " + d);
    }
    return head;
}

// Why a job that is no longer followed did not print: from the job's own state, or its queue's.
std::optional<std::string> ended_badly(const CupsJobState& job, const CupsQueueState* queue) {
    const std::string queue_message = queue ? queue->message : std::string();
    const std::string queue_reasons = queue ? reasons_text(queue->reasons) : std::string();
    switch (job.state) {
        case IPP_JSTATE_CANCELED:
            return with_detail("The print job was canceled in the print system", {reasons_text(job.reasons)});
        case IPP_JSTATE_ABORTED:
            return with_detail("The print system gave up on the print job",
                               {job.printer_message, queue_message, reasons_text(job.reasons)});
        case IPP_JSTATE_HELD:
            return with_detail("The print job is held in the print system", {reasons_text(job.reasons)});
        case IPP_JSTATE_STOPPED:
            return with_detail("The print job was stopped in the print system",
                               {job.printer_message, queue_message, reasons_text(job.reasons)});
        default:
            break;
    }
    // A job that is printing when its queue is stopped or set to refuse jobs finishes all the
    // same; one still waiting is not left to come out at some later time.
    if (!queue || job.state == IPP_JSTATE_PROCESSING) return std::nullopt;
    if (queue->state == IPP_PSTATE_STOPPED) {
        return with_detail("The printer is stopped in the print system", {queue_message, queue_reasons});
    }
    if (!queue->accepting) {
        return with_detail("The printer is not accepting jobs", {queue_message, queue_reasons});
    }
    return std::nullopt;
}

Blocking<CupsSnapshot> start_reading(std::vector<FollowedJobId> jobs, std::chrono::milliseconds timeout, bool sweep) {
    return Runtime::instance().run_blocking(
        [jobs = std::move(jobs), timeout, sweep]() -> CupsSnapshot { return read_cups_jobs(jobs, timeout, sweep); });
}

Blocking<std::vector<CancelOutcome>> start_canceling(std::vector<FollowedJobId> jobs, std::chrono::milliseconds timeout) {
    return Runtime::instance().run_blocking(
        [jobs = std::move(jobs), timeout]() -> std::vector<CancelOutcome> { return cancel_cups_jobs(jobs, timeout); });
}

}  // namespace

CupsSnapshot read_cups_jobs(const std::vector<FollowedJobId>& jobs, std::chrono::milliseconds timeout, bool sweep) {
    CupsSnapshot snapshot;
    Connection connection(timeout);
    if (!connection.get()) return snapshot;
    std::map<int, CupsJobState> active;
    if (sweep) {
        if (!read_active_jobs(connection.get(), active)) return snapshot;
        snapshot.reached = true;
    }
    std::set<std::string> queues;
    for (const auto& job : jobs) {
        queues.insert(job.queue);
        if (auto it = active.find(job.id); it != active.end()) {
            snapshot.jobs[job.id] = std::move(it->second);
            continue;
        }
        // Ended since it was submitted, or asked about one by one: its own state tells. Once
        // the scheduler left one question unanswered, the others are not asked: each would
        // wait out the limit.
        if (!snapshot.unanswered.empty()) {
            snapshot.unanswered.push_back(job.id);
            continue;
        }
        CupsJobState state;
        switch (read_job_by_id(connection.get(), job.id, state)) {
            case Lookup::Found:
                snapshot.reached = true;
                snapshot.jobs[job.id] = std::move(state);
                break;
            case Lookup::Unknown:
                snapshot.reached = true;
                break;
            case Lookup::Unanswered:
                snapshot.unanswered.push_back(job.id);
                break;
        }
    }
    if (!snapshot.reached || !snapshot.unanswered.empty()) return snapshot;
    for (const auto& queue : queues) {
        if (auto state = read_queue(connection.get(), queue)) snapshot.queues[queue] = std::move(*state);
    }
    return snapshot;
}

std::vector<CancelOutcome> cancel_cups_jobs(const std::vector<FollowedJobId>& jobs, std::chrono::milliseconds timeout) {
    std::vector<CancelOutcome> outcomes(jobs.size());
    Connection connection(timeout);
    if (!connection.get()) return outcomes;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ipp_t* request = new_request(IPP_OP_CANCEL_JOB);
        const std::string uri = job_uri(jobs[i].id);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        Response response(cupsDoRequest(connection.get(), request, "/jobs/"));
        if (response.ok()) {
            outcomes[i].canceled = true;
            continue;
        }
        // No answer at all: the others would wait out the limit as well.
        if (!response.answered()) break;
        // Refused: the job may have ended meanwhile, which is as good as withdrawn unless it
        // completed.
        CupsJobState state;
        if (read_job_by_id(connection.get(), jobs[i].id, state) == Lookup::Found) {
            outcomes[i].completed = state.state == IPP_JSTATE_COMPLETED;
            outcomes[i].canceled = state.state == IPP_JSTATE_CANCELED || state.state == IPP_JSTATE_ABORTED;
        }
    }
    return outcomes;
}

QCoro::Task<Result<void>> CupsJobFollower::follow(std::string queue, int id) {
    auto end = std::make_shared<OneShot<Result<void>>>();
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        entries_.emplace(next_++, Entry{FollowedJobId{std::move(queue), id}, Clock::now(), end});
        start = !running_;
        running_ = true;
    }
    if (start) {
        auto self = shared_from_this();
        Runtime::instance().spawn([self]() { return self->run(); });
    }
    Race race;
    race.add(*end, 0);
    co_await race.wait();
    auto result = end->take();
    if (!result) co_return make_error("The print job was not followed to its end");
    co_return std::move(*result);
}

std::size_t CupsJobFollower::followed() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

QCoro::Task<> CupsJobFollower::run() {
    // Holds the follower for as long as it follows anything.
    auto self = shared_from_this();
    unsigned round = 0;
    while (true) {
        std::vector<std::uint64_t> keys;
        std::set<std::uint64_t> asked_keys;
        std::vector<FollowedJobId> asked;
        bool sweep = false;
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty()) {
                running_ = false;
                break;
            }
            sweep = entries_.size() <= kSmallFollow || round++ % kSweepEvery == 0;
            std::map<std::string, std::size_t> per_queue;
            // Keys grow with submission: the oldest of each queue come first.
            for (const auto& [key, entry] : entries_) {
                keys.push_back(key);
                if (!sweep && per_queue[entry.job.queue]++ >= kHeadJobs) continue;
                asked_keys.insert(key);
                asked.push_back(entry.job);
            }
        }
        Blocking<CupsSnapshot> reading = start_reading(asked, options_.request_timeout, sweep);
        CupsSnapshot snapshot = co_await await_future(std::move(reading));
        const auto now = Clock::now();

        std::vector<std::pair<std::shared_ptr<OneShot<Result<void>>>, Result<void>>> ended;
        std::vector<Entry> withdraw;
        std::vector<std::string> withdraw_reasons;
        {
            std::lock_guard lock(mutex_);
            // Completions first: they are the progress of their queue for the jobs behind them.
            for (auto key : keys) {
                auto it = entries_.find(key);
                if (it == entries_.end()) continue;
                auto job = snapshot.jobs.find(it->second.job.id);
                if (job == snapshot.jobs.end() || job->second.state != IPP_JSTATE_COMPLETED) continue;
                last_finished_[it->second.job.queue] = now;
                ended.emplace_back(it->second.end, success());
                entries_.erase(it);
            }
            for (auto key : keys) {
                auto it = entries_.find(key);
                if (it == entries_.end()) continue;
                Entry& entry = it->second;
                const CupsQueueState* queue = nullptr;
                if (auto q = snapshot.queues.find(entry.job.queue); q != snapshot.queues.end()) queue = &q->second;
                auto job = snapshot.jobs.find(entry.job.id);
                const bool asked_now = asked_keys.count(key) != 0;
                const bool unanswered = std::find(snapshot.unanswered.begin(), snapshot.unanswered.end(),
                                                  entry.job.id) != snapshot.unanswered.end();
                if (!asked_now && queue) {
                    // Not asked about this round: its queue still tells whether it can print.
                    if (auto reason = ended_badly(CupsJobState{IPP_JSTATE_PENDING, {}, {}}, queue)) {
                        withdraw.push_back(std::move(entry));
                        withdraw_reasons.push_back(*reason);
                        entries_.erase(it);
                        continue;
                    }
                }
                if (asked_now && snapshot.reached && job == snapshot.jobs.end() && !unanswered) {
                    ended.emplace_back(entry.end, make_error("The print system no longer knows the print job"));
                    entries_.erase(it);
                    continue;
                }
                if (job != snapshot.jobs.end()) {
                    if (auto reason = ended_badly(job->second, queue)) {
                        const int state = job->second.state;
                        if (state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED) {
                            ended.emplace_back(entry.end, make_error(*reason));
                        } else {
                            // Held, stopped or on a stopped queue: withdrawn, so that it never
                            // prints after it was reported failed.
                            withdraw.push_back(std::move(entry));
                            withdraw_reasons.push_back(*reason);
                        }
                        entries_.erase(it);
                        continue;
                    }
                }
                auto since = entry.submitted;
                if (auto f = last_finished_.find(entry.job.queue); f != last_finished_.end()) since = std::max(since, f->second);
                if (now - since >= options_.progress_limit) {
                    std::string message = queue ? queue->message : std::string();
                    if (message.empty() && job != snapshot.jobs.end()) message = job->second.printer_message;
                    withdraw_reasons.push_back(with_detail("The printer did not take the job in time", {message}));
                    withdraw.push_back(std::move(entry));
                    entries_.erase(it);
                }
            }
        }
        for (auto& [end, result] : ended) end->send(std::move(result));

        if (!withdraw.empty()) {
            std::vector<FollowedJobId> jobs;
            for (const auto& entry : withdraw) jobs.push_back(entry.job);
            Blocking<std::vector<CancelOutcome>> canceling = start_canceling(jobs, options_.request_timeout);
            std::vector<CancelOutcome> outcomes = co_await await_future(std::move(canceling));
            for (std::size_t i = 0; i < withdraw.size(); ++i) {
                const CancelOutcome outcome = i < outcomes.size() ? outcomes[i] : CancelOutcome{};
                if (outcome.completed) {
                    {
                        std::lock_guard lock(mutex_);
                        last_finished_[withdraw[i].job.queue] = Clock::now();
                    }
                    withdraw[i].end->send(success());
                } else if (outcome.canceled) {
                    withdraw[i].end->send(make_error(withdraw_reasons[i]));
                } else {
                    log_warn(lc_printing, "[printing] Could not cancel CUPS job " + std::to_string(withdraw[i].job.id));
                    withdraw[i].end->send(
                        make_error(withdraw_reasons[i] + " (it could not be withdrawn and may still print)"));
                }
            }
        }
        co_await QCoro::sleepFor(options_.poll_interval);
    }
}

}  // namespace tembra
