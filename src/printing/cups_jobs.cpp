#include "printing/cups_jobs.h"

#include <cups/cups.h>

#include <QCoroTimer>

#include <algorithm>
#include <cctype>
#include <exception>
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

// The queue name at the end of a printer URI ("ipp://host/printers/NAME").
std::string queue_of_uri(std::string_view uri) {
    const auto slash = uri.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string out;
    for (std::size_t i = slash + 1; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(uri.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

// Reads the job attributes of one job group, starting at `attr`; answers the attribute after it.
ipp_attribute_t* read_job(ipp_t* ipp, ipp_attribute_t* attr, int& id, std::string& queue, CupsJobState& job) {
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
        } else if (n == "time-at-creation") {
            job.created = ippGetInteger(attr, 0);
        } else if (n == "job-impressions-completed") {
            job.impressions = ippGetInteger(attr, 0);
        } else if (n == "job-printer-uri") {
            const char* uri = ippGetString(attr, 0, nullptr);
            queue = uri ? queue_of_uri(uri) : std::string();
        }
    }
    return attr;
}

const char* const kJobAttributes[] = {"job-id",
                                      "job-state",
                                      "job-state-reasons",
                                      "job-printer-state-message",
                                      "time-at-creation",
                                      "job-impressions-completed",
                                      "job-printer-uri"};

// The scheduler's jobs that have not ended, of every queue and user.
bool read_active_jobs(http_t* http, std::map<CupsJobKey, CupsJobState>& jobs) {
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
        std::string queue;
        CupsJobState job;
        attr = read_job(ipp, attr, id, queue, job);
        if (id > 0) jobs[{std::move(queue), id}] = std::move(job);
        if (attr) attr = ippNextAttribute(ipp);
    }
    return true;
}

enum class Lookup { Found, Unknown, Unanswered };

// One job by its id, ended or not; a job of another queue or created at another time under the
// same id is not the one asked about.
Lookup read_job_by_ref(http_t* http, const CupsJobRef& ref, CupsJobState& job) {
    ipp_t* request = new_attributes_request(IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", job_uri(ref.id), kJobAttributes);
    Response response(cupsDoRequest(http, request, "/"));
    if (response.answered() && response.status() == IPP_STATUS_ERROR_NOT_FOUND) return Lookup::Unknown;
    if (!response.ok()) return Lookup::Unanswered;
    ipp_t* ipp = response.get();
    for (ipp_attribute_t* attr = ippFirstAttribute(ipp); attr; attr = ippNextAttribute(ipp)) {
        if (ippGetGroupTag(attr) != IPP_TAG_JOB) continue;
        int found = 0;
        std::string queue;
        read_job(ipp, attr, found, queue, job);
        if (job.state == 0) return Lookup::Unanswered;
        if ((!queue.empty() && queue != ref.queue) || (ref.created != 0 && job.created != ref.created)) {
            return Lookup::Unknown;
        }
        return Lookup::Found;
    }
    return Lookup::Unanswered;
}

std::optional<CupsQueueState> read_queue(http_t* http, const std::string& queue) {
    static const char* const attributes[] = {"printer-state", "printer-state-message", "printer-state-reasons",
                                             "printer-is-accepting-jobs"};
    ipp_t* request =
        new_attributes_request(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", printer_uri(queue), attributes);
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
    static const std::set<std::string_view> quiet = {
        "none", "job-printing", "job-incoming", "job-queued", "job-completed-successfully", "processing-to-stop-point"};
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
        default: break;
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

// The backend's words once it has connected to the printer and is sending, and once it has sent
// everything (the jobs are submitted in English, so these are the words it uses).
bool is_sending_message(std::string_view message) {
    return message == "Connected to printer." || message == "Print file sent." ||
           message == "Waiting for printer to finish.";
}
bool is_sent_message(std::string_view message) {
    return message == "Print file sent." || message == "Waiting for printer to finish.";
}
bool has_reason(const std::vector<std::string>& reasons, std::string_view reason) {
    return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// ---- CUPS's notices of ended jobs ----

constexpr const char* kServerUri = "ipp://localhost/";

enum class Notices { Read, Lost, Unanswered };

bool create_subscription(http_t* http, CupsNoticeCursor& cursor) {
    ipp_t* request = new_request(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr, "job-completed");
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(kNoticeLease.count()));
    Response response(cupsDoRequest(http, request, "/"));
    if (!response.ok()) return false;
    ipp_attribute_t* id = ippFindAttribute(response.get(), "notify-subscription-id", IPP_TAG_INTEGER);
    if (!id) return false;
    // Every notice before this subscription's first may have been missed.
    cursor.lost_before = std::max(cursor.lost_before, (std::uint64_t{cursor.generation} + 1) << 32);
    ++cursor.generation;
    cursor.subscription = ippGetInteger(id, 0);
    cursor.next_sequence = 1;
    cursor.renewed = std::chrono::steady_clock::now();
    cursor.missed = false;
    return true;
}

// Renews the lease; false when the subscription is gone.
bool renew_subscription(http_t* http, CupsNoticeCursor& cursor) {
    ipp_t* request = new_request(IPP_OP_RENEW_SUBSCRIPTION);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", cursor.subscription);
    ippAddInteger(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration",
                  static_cast<int>(kNoticeLease.count()));
    Response response(cupsDoRequest(http, request, "/"));
    if (!response.ok()) return false;
    cursor.renewed = std::chrono::steady_clock::now();
    return true;
}

// Reads the notices since the cursor into it.
Notices read_notices(http_t* http, CupsNoticeCursor& cursor) {
    ipp_t* request = new_request(IPP_OP_GET_NOTIFICATIONS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", cursor.subscription);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", cursor.next_sequence);
    Response response(cupsDoRequest(http, request, "/"));
    if (!response.answered()) return Notices::Unanswered;
    if (response.status() == IPP_STATUS_ERROR_NOT_FOUND) return Notices::Lost;
    // Any successful status ("successful-ok-events-complete" among them) carries the notices.
    if (response.status() >= IPP_STATUS_ERROR_BAD_REQUEST) {
        return httpError(http) != 0 ? Notices::Unanswered : Notices::Lost;
    }
    ipp_t* ipp = response.get();
    int first = 0;
    int last = 0;
    CupsJobNotice notice;
    int sequence = 0;
    bool ended = false;
    auto flush = [&] {
        if (sequence > 0) {
            if (first == 0) first = sequence;
            last = std::max(last, sequence);
            if (ended && notice.id > 0 && !notice.queue.empty()) {
                notice.position = (std::uint64_t{cursor.generation} << 32) | static_cast<std::uint32_t>(sequence);
                cursor.notices.push_back(std::move(notice));
            }
        }
        notice = CupsJobNotice{};
        sequence = 0;
        ended = false;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(ipp); attr; attr = ippNextAttribute(ipp)) {
        const char* name = ippGetName(attr);
        if (ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION || !name) {
            flush();
            continue;
        }
        const std::string_view n(name);
        if (n == "notify-subscription-id" && sequence > 0) flush();
        if (n == "notify-sequence-number") {
            sequence = ippGetInteger(attr, 0);
        } else if (n == "notify-subscribed-event") {
            ended = text_of(attr) == "job-completed";
        } else if (n == "printer-name") {
            notice.queue = text_of(attr);
        } else if (n == "notify-job-id") {
            notice.id = ippGetInteger(attr, 0);
        } else if (n == "job-state") {
            notice.state = ippGetInteger(attr, 0);
        } else if (n == "job-state-reasons") {
            notice.reasons = texts_of(attr);
        } else if (n == "notify-text") {
            notice.text = text_of(attr);
        }
    }
    flush();
    // Notices wait here until a round takes them; only so many, the oldest given up.
    constexpr std::size_t kNoticeBuffer = 1000;
    if (cursor.notices.size() > kNoticeBuffer) {
        const std::size_t drop = cursor.notices.size() - kNoticeBuffer;
        cursor.lost_before = std::max(cursor.lost_before, cursor.notices[drop - 1].position + 1);
        cursor.notices.erase(cursor.notices.begin(), cursor.notices.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // CUPS keeps a bounded number of notices: ones it dropped before they were read are lost.
    if (first > cursor.next_sequence) {
        cursor.lost_before =
            std::max(cursor.lost_before, (std::uint64_t{cursor.generation} << 32) | static_cast<std::uint32_t>(first));
    }
    if (last >= cursor.next_sequence) cursor.next_sequence = last + 1;
    return Notices::Read;
}

// Brings the cursor up to date: a subscription that exists and is renewed in time, the notices
// read. False when the scheduler did not answer.
bool update_notices(http_t* http, CupsNoticeCursor& cursor) {
    auto fail = [&] {
        cursor.missed = true;
        return false;
    };
    // After a time without answers the scheduler may have restarted, with its notices lost or
    // its subscriptions from an older saved state (numbering notices that were already read):
    // a new subscription, and every notice before it counts as missed.
    if (cursor.missed && cursor.subscription != 0) {
        ipp_t* request = new_request(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", cursor.subscription);
        Response response(cupsDoRequest(http, request, "/"));
        if (!response.answered()) return fail();
        cursor.subscription = 0;
    }
    if (cursor.subscription == 0 && !create_subscription(http, cursor)) return fail();
    if (std::chrono::steady_clock::now() - cursor.renewed > kNoticeLease / 4 && !renew_subscription(http, cursor)) {
        if (httpError(http) != 0) return fail();
        cursor.subscription = 0;
        if (!create_subscription(http, cursor)) return fail();
    }
    switch (read_notices(http, cursor)) {
        case Notices::Read: return true;
        case Notices::Unanswered: return fail();
        case Notices::Lost:
            // Gone (a restart without its saved state, an expired lease): a new one, and the
            // notices in between are lost.
            cursor.subscription = 0;
            if (!create_subscription(http, cursor)) return fail();
            return read_notices(http, cursor) == Notices::Read || fail();
    }
    return true;
}

Blocking<CupsSnapshot> start_reading(std::vector<CupsJobRef> jobs, std::chrono::milliseconds timeout, bool sweep,
                                     std::shared_ptr<std::mutex> mutex, std::shared_ptr<CupsNoticeCursor> cursor) {
    return Runtime::instance().run_blocking([jobs = std::move(jobs), timeout, sweep, mutex = std::move(mutex),
                                             cursor = std::move(cursor)]() -> CupsSnapshot {
        std::lock_guard lock(*mutex);
        return read_cups_jobs(jobs, timeout, sweep, cursor.get());
    });
}

Blocking<std::uint64_t> start_preparing(std::chrono::milliseconds timeout, std::shared_ptr<std::mutex> mutex,
                                        std::shared_ptr<CupsNoticeCursor> cursor) {
    return Runtime::instance().run_blocking(
        [timeout, mutex = std::move(mutex), cursor = std::move(cursor)]() -> std::uint64_t {
            std::lock_guard lock(*mutex);
            return prepare_cups_notices(*cursor, timeout);
        });
}

// Cancels the subscription (once nothing is followed): CUPS keeps only so many.
Blocking<bool> start_unsubscribing(std::chrono::milliseconds timeout, std::shared_ptr<std::mutex> mutex,
                                   std::shared_ptr<CupsNoticeCursor> cursor) {
    return Runtime::instance().run_blocking([timeout, mutex = std::move(mutex), cursor = std::move(cursor)]() -> bool {
        std::lock_guard lock(*mutex);
        if (cursor->subscription == 0) return true;
        Connection connection(timeout);
        if (!connection.get()) return false;
        ipp_t* request = new_request(IPP_OP_CANCEL_SUBSCRIPTION);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kServerUri);
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", cursor->subscription);
        Response response(cupsDoRequest(connection.get(), request, "/"));
        if (!response.answered()) return false;
        cursor->subscription = 0;
        cursor->notices.clear();
        return true;
    });
}

Blocking<std::vector<CancelOutcome>> start_canceling(std::vector<CupsJobRef> jobs, std::chrono::milliseconds timeout) {
    return Runtime::instance().run_blocking(
        [jobs = std::move(jobs), timeout]() -> std::vector<CancelOutcome> { return cancel_cups_jobs(jobs, timeout); });
}

// Hands the notices read into the cursor to the snapshot.
void take_notices(CupsNoticeCursor& cursor, CupsSnapshot& snapshot) {
    for (auto& notice : cursor.notices) snapshot.notices.push_back(std::move(notice));
    cursor.notices.clear();
    snapshot.lost_before = std::max(snapshot.lost_before, cursor.lost_before);
    cursor.lost_before = 0;
}

}  // namespace

std::uint64_t prepare_cups_notices(CupsNoticeCursor& cursor, std::chrono::milliseconds timeout) {
    Connection connection(timeout);
    if (!connection.get()) {
        cursor.missed = true;
        return 0;
    }
    if (!update_notices(connection.get(), cursor)) return 0;
    return cursor.position();
}

CupsSnapshot read_cups_jobs(const std::vector<CupsJobRef>& jobs, std::chrono::milliseconds timeout, bool sweep,
                            CupsNoticeCursor* cursor) {
    CupsSnapshot snapshot;
    for (const auto& job : jobs) snapshot.asked.insert({job.queue, job.id});
    Connection connection(timeout);
    if (!connection.get()) {
        if (cursor) cursor->missed = true;
        return snapshot;
    }
    // The notices first: a job that ended before they were read is not asked about again.
    if (cursor) {
        if (!update_notices(connection.get(), *cursor)) return snapshot;
        snapshot.reached = true;
        snapshot.looked_at = cursor->position();
    }
    std::set<CupsJobKey> noticed;
    for (const auto& notice : cursor ? cursor->notices : std::vector<CupsJobNotice>{}) {
        noticed.insert({notice.queue, notice.id});
    }
    snapshot.looked_up = !jobs.empty();
    std::map<CupsJobKey, CupsJobState> active;
    if (sweep && !jobs.empty()) {
        if (!read_active_jobs(connection.get(), active)) {
            if (cursor) take_notices(*cursor, snapshot);
            snapshot.reached = false;
            return snapshot;
        }
        snapshot.reached = true;
    }
    std::set<std::string> queues;
    std::vector<CupsJobKey> missing;
    for (const auto& job : jobs) {
        const CupsJobKey key{job.queue, job.id};
        queues.insert(job.queue);
        if (auto it = active.find(key); it != active.end() && (job.created == 0 || it->second.created == job.created)) {
            snapshot.jobs[key] = std::move(it->second);
            continue;
        }
        if (noticed.count(key)) continue;
        // Ended since it was submitted, or asked about one by one: its own state tells. Once
        // the scheduler left one question unanswered, the others are not asked: each would
        // wait out the limit.
        if (!snapshot.unanswered.empty()) {
            snapshot.unanswered.insert(key);
            continue;
        }
        CupsJobState state;
        switch (read_job_by_ref(connection.get(), job, state)) {
            case Lookup::Found:
                snapshot.reached = true;
                snapshot.jobs[key] = std::move(state);
                break;
            case Lookup::Unknown:
                snapshot.reached = true;
                missing.push_back(key);
                break;
            case Lookup::Unanswered: snapshot.unanswered.insert(key); break;
        }
    }
    // A job CUPS no longer knows may have ended after the notices were read: read them again,
    // and without them nothing is known of it this round.
    if (cursor && !missing.empty() && !update_notices(connection.get(), *cursor)) {
        snapshot.unanswered.insert(missing.begin(), missing.end());
    }
    if (cursor) take_notices(*cursor, snapshot);
    if (!snapshot.reached || !snapshot.unanswered.empty()) return snapshot;
    for (const auto& queue : queues) {
        if (auto state = read_queue(connection.get(), queue)) snapshot.queues[queue] = std::move(*state);
    }
    return snapshot;
}

std::vector<CancelOutcome> cancel_cups_jobs(const std::vector<CupsJobRef>& jobs, std::chrono::milliseconds timeout) {
    std::vector<CancelOutcome> outcomes(jobs.size());
    Connection connection(timeout);
    if (!connection.get()) return outcomes;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Only the job itself: one of the same id created at another time is left alone.
        CupsJobState state;
        const Lookup lookup = read_job_by_ref(connection.get(), jobs[i], state);
        if (lookup == Lookup::Unanswered) break;
        if (lookup == Lookup::Unknown) {
            outcomes[i].canceled = true;  // gone: it prints no more
            continue;
        }
        if (state.state >= IPP_JSTATE_CANCELED) {
            outcomes[i].completed = state.state == IPP_JSTATE_COMPLETED;
            outcomes[i].canceled = !outcomes[i].completed;
            continue;
        }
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
        CupsJobState after;
        const Lookup again = read_job_by_ref(connection.get(), jobs[i], after);
        if (again == Lookup::Unknown) {
            outcomes[i].canceled = true;
        } else if (again == Lookup::Found) {
            outcomes[i].completed = after.state == IPP_JSTATE_COMPLETED;
            outcomes[i].canceled = after.state == IPP_JSTATE_CANCELED || after.state == IPP_JSTATE_ABORTED;
        }
    }
    return outcomes;
}

namespace {

// How long a notice of a job that is not followed is kept for a job the follower may get
// after it ended.
constexpr std::chrono::seconds kUnclaimedNoticeKeep{10};

constexpr const char* kMayHavePrinted = "part of it may have printed";

// A terminal job state (from a lookup or a notice) as the job's end.
Result<void> end_of(int state, const std::vector<std::string>& reasons, const std::string& message,
                    const CupsQueueState* queue, bool sending) {
    if (state == IPP_JSTATE_COMPLETED) return success();
    CupsJobState job{state, reasons, message, 0, 0};
    std::string reason = ended_badly(job, queue).value_or("The print job ended in the print system");
    if (sending) reason += " (" + std::string(kMayHavePrinted) + ")";
    return make_error(shorten(reason));
}

}  // namespace

FollowDecision decide_follow_round(const CupsSnapshot& snapshot, FollowBook& book, FollowedJob::Clock::time_point now,
                                   const JobFollowOptions& options) {
    FollowDecision decision;
    // Notices: this round's, and those of the last moments that no followed job claimed.
    std::erase_if(book.unclaimed, [&](const auto& kept) { return now - kept.second > kUnclaimedNoticeKeep; });
    std::vector<std::pair<CupsJobNotice, FollowedJob::Clock::time_point>> notices = std::move(book.unclaimed);
    book.unclaimed.clear();
    for (const auto& notice : snapshot.notices) notices.emplace_back(notice, now);
    auto claim = [&](const FollowedJob& job) -> const CupsJobNotice* {
        for (auto& [notice, seen] : notices) {
            if (notice.id != job.ref.id || notice.queue != job.ref.queue) continue;
            // A notice from before the job was submitted is another job's.
            if (job.notices_from != 0 && notice.position < job.notices_from) continue;
            notice.id = 0;  // claimed
            return &notice;
        }
        return nullptr;
    };
    auto queue_of = [&](const std::string& name) -> const CupsQueueState* {
        auto q = snapshot.queues.find(name);
        return q == snapshot.queues.end() ? nullptr : &q->second;
    };
    auto finish = [&](std::uint64_t key, const FollowedJob& job, Result<void> result) {
        if (result) book.last_finished[job.ref.queue] = now;
        decision.ended.emplace_back(key, std::move(result));
    };

    // Completions first: they are the progress of their queue for the jobs behind them.
    std::vector<std::uint64_t> order;
    for (const auto& [key, job] : book.jobs) order.push_back(key);
    std::stable_partition(order.begin(), order.end(), [&](std::uint64_t key) {
        const FollowedJob& job = book.jobs.at(key);
        const CupsJobKey id{job.ref.queue, job.ref.id};
        auto found = snapshot.jobs.find(id);
        if (found != snapshot.jobs.end()) return found->second.state == IPP_JSTATE_COMPLETED;
        return std::any_of(notices.begin(), notices.end(), [&](const auto& n) {
            return n.first.id == job.ref.id && n.first.queue == job.ref.queue && n.first.state == IPP_JSTATE_COMPLETED;
        });
    });

    for (std::uint64_t key : order) {
        FollowedJob& job = book.jobs.at(key);
        const CupsJobKey id{job.ref.queue, job.ref.id};
        const CupsQueueState* queue = queue_of(job.ref.queue);
        // Notices may have been missed since this job was last known.
        if (snapshot.lost_before > job.notices_from) job.notices_from = 0;

        if (const CupsJobNotice* notice = claim(job)) {
            finish(key, job,
                   end_of(notice->state, notice->reasons, notice->text, queue, job.sending_since && !job.sent));
            continue;
        }

        const bool asked = snapshot.asked.count(id) != 0;
        auto found = snapshot.jobs.find(id);
        if (found != snapshot.jobs.end()) {
            const CupsJobState& state = found->second;
            if (job.ref.created == 0) job.ref.created = state.created;
            // Known again after notices were missed: its end will be in the notices from here.
            if (job.notices_from == 0 && snapshot.looked_at != 0 && snapshot.lost_before <= snapshot.looked_at) {
                job.notices_from = snapshot.looked_at;
            }
            if (state.state >= IPP_JSTATE_CANCELED) {
                finish(
                    key, job,
                    end_of(state.state, state.reasons, state.printer_message, queue, job.sending_since && !job.sent));
                continue;
            }
            const bool waiting_for_printer = queue && has_reason(queue->reasons, "cups-waiting-for-job-completed");
            job.waiting_behind = state.state == IPP_JSTATE_PENDING && queue && queue->state == IPP_PSTATE_PROCESSING;
            if (state.state == IPP_JSTATE_PROCESSING &&
                (state.impressions > 0 || is_sending_message(state.printer_message) || waiting_for_printer)) {
                if (!job.sending_since) job.sending_since = now;
            }
            if ((state.state == IPP_JSTATE_PROCESSING && waiting_for_printer) ||
                ((state.state == IPP_JSTATE_PROCESSING || state.state == IPP_JSTATE_PENDING) &&
                 is_sent_message(state.printer_message))) {
                job.sent = true;
                if (!job.sending_since) job.sending_since = now;
            }
            // A pending job that was being sent before the scheduler restarted.
            if (state.state == IPP_JSTATE_PENDING && state.impressions > 0 && !job.sending_since)
                job.sending_since = now;
            if (state.state != IPP_JSTATE_PROCESSING && job.sent) {
                // All of it went to the printer before the scheduler restarted, and CUPS means to
                // send it again: withdrawn, so that it prints once.
                decision.withdraw.push_back({key, {}, true});
                continue;
            }
            // Held, stopped or on a stopped queue: withdrawn, so that it never prints after it
            // was reported failed.
            if (auto reason = ended_badly(state, queue)) {
                std::string text = *reason;
                if (job.sending_since) text += " (" + std::string(kMayHavePrinted) + ")";
                decision.withdraw.push_back({key, shorten(text), false});
                continue;
            }
        } else if (asked && snapshot.reached && !snapshot.unanswered.count(id)) {
            // CUPS does not know the job (any more) and no notice told its end.
            if (job.sent) {
                finish(key, job, success());
            } else if (job.sending_since) {
                finish(key, job,
                       make_error("The print system lost the print job while sending it to the printer (" +
                                  std::string(kMayHavePrinted) + ")"));
            } else if (job.notices_from != 0 || job.waiting_behind) {
                // No notice was missed, or it waited behind a job that had not ended: it never
                // printed, and CUPS will not print it any more.
                finish(key, job, make_error("The print system lost the print job before sending it to the printer"));
            } else {
                finish(key, job, make_error("The print system no longer knows the print job (it may have printed)"));
            }
            continue;
        } else if (!asked && queue && snapshot.looked_up) {
            // Not asked about this round: its queue still tells whether it can print.
            if (!job.sending_since) {
                if (auto reason = ended_badly(CupsJobState{IPP_JSTATE_PENDING, {}, {}, 0, 0}, queue)) {
                    decision.withdraw.push_back({key, *reason, false});
                    continue;
                }
            }
        }

        // The bounds.
        std::string message = queue ? queue->message : std::string();
        if (message.empty() && found != snapshot.jobs.end()) message = found->second.printer_message;
        if (job.sending_since) {
            if (now - *job.sending_since >= options.printing_limit) {
                decision.withdraw.push_back(
                    {key,
                     with_detail("The printer did not finish the job in time (" + std::string(kMayHavePrinted) + ")",
                                 {message}),
                     false});
            }
            continue;
        }
        auto since = job.submitted;
        if (auto f = book.last_finished.find(job.ref.queue); f != book.last_finished.end())
            since = std::max(since, f->second);
        if ((snapshot.looked_up || !snapshot.reached) && now - since >= options.progress_limit) {
            decision.withdraw.push_back(
                {key, with_detail("The printer did not take the job in time", {message}), false});
        }
    }

    for (const auto& [key, result] : decision.ended) book.jobs.erase(key);
    for (const auto& w : decision.withdraw) book.jobs.erase(w.key);
    for (auto& kept : notices) {
        if (kept.first.id != 0) book.unclaimed.push_back(std::move(kept));
    }
    return decision;
}

Result<void> withdrawal_result(const Withdrawal& withdrawal, const CancelOutcome& outcome) {
    if (withdrawal.leftover || outcome.completed) return success();
    if (outcome.canceled) return make_error(withdrawal.reason);
    return make_error(withdrawal.reason + " (it could not be withdrawn and may still print)");
}

CupsJobFollower::CupsJobFollower(JobFollowOptions options) : options_(std::move(options)) {}

QCoro::Task<std::uint64_t> CupsJobFollower::prepare() {
    {
        std::lock_guard lock(mutex_);
        ++prepared_;
    }
    Blocking<std::uint64_t> preparing = start_preparing(options_.request_timeout, notices_mutex_, notices_);
    const std::uint64_t position = co_await await_future(std::move(preparing));
    if (position == 0) {
        std::lock_guard lock(mutex_);
        --prepared_;
    }
    co_return position;
}

QCoro::Task<Result<void>> CupsJobFollower::follow(CupsJobRef job, std::uint64_t prepared) {
    auto end = std::make_shared<OneShot<Result<void>>>();
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t key = next_++;
        FollowedJob followed;
        followed.ref = std::move(job);
        followed.submitted = now();
        followed.notices_from = prepared;
        if (prepared != 0 && prepared_ > 0) --prepared_;
        book_.jobs.emplace(key, std::move(followed));
        ends_.emplace(key, end);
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
    return book_.jobs.size();
}

QCoro::Task<> CupsJobFollower::run() {
    // Holds the follower for as long as it follows anything.
    auto self = shared_from_this();
    bool unsubscribe = false;
    for (unsigned number = 0;; ++number) {
        {
            std::lock_guard lock(mutex_);
            if (book_.jobs.empty()) {
                running_ = false;
                unsubscribe = prepared_ == 0;
                break;
            }
        }
        // Whatever a round meets ends that round only: the jobs are followed on.
        try {
            co_await round(number);
        } catch (const std::exception& e) {
            log_error(lc_printing, std::string("[printing] A round of following CUPS jobs failed: ") + e.what());
        } catch (...) {
            log_error(lc_printing, "[printing] A round of following CUPS jobs failed");
        }
        co_await QCoro::sleepFor(options_.poll_interval);
    }
    // A job prepared from now on subscribes anew.
    if (unsubscribe) {
        Blocking<bool> unsubscribing = start_unsubscribing(options_.request_timeout, notices_mutex_, notices_);
        (void)co_await await_future(std::move(unsubscribing));
    }
}

QCoro::Task<> CupsJobFollower::round(unsigned number) {
    std::vector<CupsJobRef> asked;
    bool sweep = false;
    {
        std::lock_guard lock(mutex_);
        // Every round while a job's notices may have been missed or the scheduler did not answer.
        const bool look_up = number % kLookUpEvery == 0 || !last_reached_ ||
                             std::any_of(book_.jobs.begin(), book_.jobs.end(),
                                         [](const auto& entry) { return entry.second.notices_from == 0; });
        sweep = book_.jobs.size() <= kSmallFollow || (number / kLookUpEvery) % kSweepEvery == 0;
        std::map<std::string, std::size_t> per_queue;
        // Keys grow with submission: the oldest of each queue come first.
        for (const auto& [key, job] : book_.jobs) {
            if (!look_up) break;
            if (!sweep && per_queue[job.ref.queue]++ >= kHeadJobs) continue;
            asked.push_back(job.ref);
        }
    }
    Blocking<CupsSnapshot> reading =
        start_reading(std::move(asked), options_.request_timeout, sweep, notices_mutex_, notices_);
    const CupsSnapshot snapshot = co_await await_future(std::move(reading));
    {
        std::lock_guard lock(mutex_);
        last_reached_ = snapshot.reached;
    }

    FollowDecision decision;
    std::vector<std::pair<std::shared_ptr<OneShot<Result<void>>>, Result<void>>> ended;
    std::vector<std::pair<Withdrawal, std::shared_ptr<OneShot<Result<void>>>>> withdraw;
    std::vector<CupsJobRef> refs;
    {
        std::lock_guard lock(mutex_);
        std::map<std::uint64_t, CupsJobRef> before;
        for (const auto& w : book_.jobs) before.emplace(w.first, w.second.ref);
        decision = decide_follow_round(snapshot, book_, now(), options_);
        for (auto& [key, result] : decision.ended) {
            ended.emplace_back(ends_.at(key), std::move(result));
            ends_.erase(key);
        }
        for (auto& w : decision.withdraw) {
            refs.push_back(before.at(w.key));
            withdraw.emplace_back(std::move(w), ends_.at(w.key));
            ends_.erase(w.key);
        }
    }
    for (auto& [end, result] : ended) end->send(std::move(result));
    if (withdraw.empty()) co_return;

    Blocking<std::vector<CancelOutcome>> canceling = start_canceling(refs, options_.request_timeout);
    const std::vector<CancelOutcome> outcomes = co_await await_future(std::move(canceling));
    for (std::size_t i = 0; i < withdraw.size(); ++i) {
        const CancelOutcome outcome = i < outcomes.size() ? outcomes[i] : CancelOutcome{};
        const Withdrawal& w = withdraw[i].first;
        if (!outcome.canceled && !outcome.completed) {
            log_warn(lc_printing, "[printing] Could not cancel CUPS job " + std::to_string(refs[i].id) +
                                      (w.leftover ? ", which was sent whole before: it may print twice" : ""));
        }
        Result<void> result = withdrawal_result(w, outcome);
        if (result) {
            std::lock_guard lock(mutex_);
            book_.last_finished[refs[i].queue] = now();
        }
        withdraw[i].second->send(std::move(result));
    }
}

}  // namespace tembra
