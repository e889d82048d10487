/*
 * Keeps the list of print jobs, with their tickets and queued status reports, and persists it as a
 * versioned JSON file. Reading checks every field and stops at the first error, and writing hands
 * the whole text to a blocking thread for an atomic replace. Each change bumps version_ under the
 * mutex and starts a single write loop if none runs. That loop first waits for load, which puts
 * the previous run's jobs ahead of this run's. flushed lets a caller wait until the file holds the
 * state from the time of its call.
 */
#include "jobs/job_journal.h"

#include <algorithm>
#include <limits>

#include "common/files.h"
#include "common/log.h"

namespace tembra {

namespace {

constexpr int kJournalVersion = 1;

const char* state_name(JournalTicket::State state) {
    switch (state) {
        case JournalTicket::State::Waiting: return "waiting";
        case JournalTicket::State::Handing: return "handing";
        case JournalTicket::State::WithCups: return "cups";
        case JournalTicket::State::Ended: return "ended";
    }
    // A value outside the four enumerators is written as "waiting".
    return "waiting";
}

std::optional<JournalTicket::State> read_state(const std::string& name) {
    if (name == "waiting") return JournalTicket::State::Waiting;
    if (name == "handing") return JournalTicket::State::Handing;
    if (name == "cups") return JournalTicket::State::WithCups;
    if (name == "ended") return JournalTicket::State::Ended;
    return std::nullopt;
}

bool known_status(const std::string& status) {
    return status == "received" || status == "printing" || status == "completed" || status == "failed";
}

Result<StatusReport> read_report(const json& value) {
    // Each field read returns an error Result that is passed up unchanged, so the first bad field
    // ends the whole read.
    auto reader = RecordReader::open(value, {"printer", "status", "error"}, "struct JournalReport");
    if (!reader) return std::move(reader).take_error();
    auto printer = reader->string("printer");
    if (!printer) return std::move(printer).take_error();
    auto status = reader->string("status");
    if (!status) return std::move(status).take_error();
    // Only the four statuses known_status names are accepted; any other string fails the read.
    if (!known_status(*status)) return make_error("unknown report status \"" + *status + "\"");
    auto error = reader->optional_string("error");
    if (!error) return std::move(error).take_error();
    return StatusReport{std::move(*printer), std::move(*status), std::move(*error)};
}

Result<JournalTicket> read_ticket(const json& value) {
    auto reader =
        RecordReader::open(value, {"printer", "queue", "state", "job", "handed", "created"}, "struct JournalTicket");
    if (!reader) return std::move(reader).take_error();
    JournalTicket ticket;
    auto printer = reader->string("printer");
    if (!printer) return std::move(printer).take_error();
    auto queue = reader->string("queue");
    if (!queue) return std::move(queue).take_error();
    auto state_text = reader->string("state");
    if (!state_text) return std::move(state_text).take_error();
    auto state = read_state(*state_text);
    if (!state) return make_error("unknown ticket state \"" + *state_text + "\"");
    auto job = reader->integer("job");
    if (!job) return std::move(job).take_error();
    // Zero is accepted because a ticket not yet with CUPS has no job id. For example, state
    // "waiting" with job 0 reads back, while state "cups" with job 0 is rejected by the next
    // check.
    if (*job < 0 || *job > std::numeric_limits<int>::max()) return make_error("CUPS job id out of range");
    if (*state == JournalTicket::State::WithCups && *job == 0) return make_error("a ticket with CUPS has no job id");
    auto handed = reader->integer("handed");
    if (!handed) return std::move(handed).take_error();
    auto created = reader->integer("created");
    if (!created) return std::move(created).take_error();
    ticket.created = *created;
    ticket.printer = std::move(*printer);
    ticket.queue = std::move(*queue);
    ticket.state = *state;
    // The range check above keeps the value within int before this cast.
    ticket.cups_job = static_cast<int>(*job);
    ticket.handed = *handed;
    return ticket;
}

Result<JournalJob> read_job(const json& value) {
    auto reader = RecordReader::open(value,
                                     {"id", "user", "organization", "order", "event", "targets", "accepted", "resolved",
                                      "printed", "tickets", "reports"},
                                     "struct JournalJob");
    if (!reader) return std::move(reader).take_error();
    JournalJob job;
    auto id = reader->integer("id");
    if (!id) return std::move(id).take_error();
    // Zero and negative ids are rejected even though load gives every read job a new id.
    if (*id <= 0) return make_error("job id out of range");
    job.id = static_cast<std::uint64_t>(*id);
    // The four plain string fields share one loop, each pair pointing at the member it fills.
    for (auto [field, target] : {std::pair{"user", &job.user_id}, std::pair{"organization", &job.organization_id},
                                 std::pair{"order", &job.order_id}, std::pair{"event", &job.event_type}}) {
        auto text = reader->string(field);
        if (!text) return std::move(text).take_error();
        *target = std::move(*text);
    }
    auto targets = reader->required("targets");
    if (!targets) return std::move(targets).take_error();
    if (!targets->is_array()) return make_error("targets is not a list");
    job.targets = std::move(*targets);
    auto accepted = reader->integer("accepted");
    if (!accepted) return std::move(accepted).take_error();
    job.accepted = *accepted;
    auto resolved = reader->boolean("resolved");
    if (!resolved) return std::move(resolved).take_error();
    job.resolved = *resolved;
    auto printed = reader->boolean("printed");
    if (!printed) return std::move(printed).take_error();
    job.printed = *printed;
    // One loop reads both lists; the flag picks the reader for their items.
    for (auto [field, is_tickets] : {std::pair{"tickets", true}, std::pair{"reports", false}}) {
        auto list = reader->required(field);
        if (!list) return std::move(list).take_error();
        if (!list->is_array()) return make_error(std::string(field) + " is not a list");
        for (const auto& item : *list) {
            if (is_tickets) {
                auto ticket = read_ticket(item);
                if (!ticket) return std::move(ticket).take_error();
                job.tickets.push_back(std::move(*ticket));
            } else {
                auto report = read_report(item);
                if (!report) return std::move(report).take_error();
                job.reports.push_back(std::move(*report));
            }
        }
    }
    return job;
}

// The blocking calls' lambdas are built outside any coroutine (GCC 12 mishandles lambda captures
// inside them).
Blocking<Result<std::vector<JournalJob>>> start_reading(std::filesystem::path file) {
    // The file is read on a blocking thread; when read_file returns an empty optional, the result
    // is an empty job list rather than an error.
    return Runtime::instance().run_blocking([file = std::move(file)]() -> Result<std::vector<JournalJob>> {
        auto bytes = read_file(file);
        if (!bytes) return std::move(bytes).take_error();
        if (!*bytes) return std::vector<JournalJob>{};
        return read_journal_text(**bytes);
    });
}

Blocking<Result<void>> start_writing(std::filesystem::path file, std::string text) {
    return Runtime::instance().run_blocking([file = std::move(file), text = std::move(text)]() {
        // The text replaces the file atomically with private permissions.
        return write_file_atomic(file, text, FileMode::Private);
    });
}

}  // namespace

bool JournalJob::finished() const {
    // A job is finished only when printed, with no reports still queued and every ticket ended; a
    // printed job with no tickets counts as finished, since all_of is true on an empty list.
    if (!printed || !reports.empty()) return false;
    return std::all_of(tickets.begin(), tickets.end(),
                       [](const JournalTicket& t) { return t.state == JournalTicket::State::Ended; });
}

std::string journal_text(const std::vector<JournalJob>& jobs) {
    json list = json::array();
    for (const auto& job : jobs) {
        json tickets = json::array();
        for (const auto& t : job.tickets) {
            tickets.push_back(json{{"printer", t.printer},
                                   {"queue", t.queue},
                                   {"state", state_name(t.state)},
                                   {"job", t.cups_job},
                                   {"handed", t.handed},
                                   {"created", t.created}});
        }
        json reports = json::array();
        for (const auto& r : job.reports) {
            json report{{"printer", r.printer}, {"status", r.status}};
            if (r.error) report["error"] = *r.error;
            reports.push_back(std::move(report));
        }
        list.push_back(json{{"id", job.id},
                            {"user", job.user_id},
                            {"organization", job.organization_id},
                            {"order", job.order_id},
                            {"event", job.event_type},
                            {"targets", job.targets},
                            {"accepted", job.accepted},
                            {"resolved", job.resolved},
                            {"printed", job.printed},
                            {"tickets", std::move(tickets)},
                            {"reports", std::move(reports)}});
    }
    // The version is checked against kJournalVersion on reading, so a file of another version is
    // refused.
    json whole{{"version", kJournalVersion}, {"jobs", std::move(list)}};
    // Texts that are not valid Unicode (a payload's odd bytes) are written with U+FFFD.
    return whole.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::vector<JournalJob>> read_journal_text(std::string_view text) {
    // The size is checked before parsing, so an oversized file is never parsed.
    if (text.size() > kJournalMaxBytes) return make_error("the journal is larger than it can be");
    auto document = parse_json_document(text);
    if (!document) return std::move(document).take_error();
    // The program never writes a key twice: a journal that repeats one is not its own.
    if (!document->repeated.empty()) {
        return make_error("the journal repeats the key " + document->repeated.pointers().front());
    }
    const json* value = &document->value;
    auto reader = RecordReader::open(*value, {"version", "jobs"}, "struct JobJournal");
    if (!reader) return std::move(reader).take_error();
    auto version = reader->integer("version");
    if (!version) return std::move(version).take_error();
    if (*version != kJournalVersion) return make_error("unknown journal version " + std::to_string(*version));
    auto list = reader->required("jobs");
    if (!list) return std::move(list).take_error();
    if (!list->is_array()) return make_error("jobs is not a list");
    // Capping the job count also bounds the repeated-id check below, which compares each job with
    // all earlier ones.
    if (list->size() > kJournalMaxJobs) return make_error("the journal holds more jobs than it can");
    std::vector<JournalJob> jobs;
    for (const auto& item : *list) {
        auto job = read_job(item);
        if (!job) return std::move(job).take_error();
        for (const auto& earlier : jobs) {
            if (earlier.id == job->id) return make_error("job id " + std::to_string(job->id) + " repeated");
        }
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

JobJournal::JobJournal(std::filesystem::path file, std::size_t max_jobs)
    : file_(std::move(file)),
      max_jobs_(max_jobs) {}

// Only the first caller reads the file; callers arriving while it reads park on a OneShot, and
// later callers return at once.
QCoro::Task<> JobJournal::load() {
    std::shared_ptr<OneShot<int>> wait;
    {
        std::lock_guard lock(mutex_);
        if (load_ == LoadState::Loaded) co_return;
        if (load_ == LoadState::Loading) {
            wait = std::make_shared<OneShot<int>>();
            load_waiters_.push_back(wait);
        } else {
            load_ = LoadState::Loading;
        }
    }
    if (wait) {
        Race race;
        race.add(*wait, 0);
        // A waiting caller resumes only once the loader has finished and signalled.
        co_await race.wait();
        co_return;
    }
    // The shared pointer keeps the journal alive across the blocking read.
    auto self = shared_from_this();
    auto read = co_await await_future(start_reading(file_));
    // After a failed read the jobs already in memory are kept, and the write below replaces the
    // unreadable file.
    if (!read)
        log_warn(lc_jobs, "[print-jobs] The job journal could not be read (" + read.error() + "); it is replaced");
    std::vector<std::shared_ptr<OneShot<int>>> waiters;
    {
        std::unique_lock lock(mutex_);
        if (read) {
            // The previous run's jobs come first, under new ids; the jobs of this run keep theirs.
            std::vector<JournalJob> merged;
            for (auto& job : *read) {
                // If next_id_ is 4 and the file holds two jobs, they become 4 and 5 and are placed
                // ahead of the jobs this run already added.
                job.id = next_id_++;
                // Unfinished jobs from the previous run are listed for take_inherited.
                if (!job.finished()) inherited_.push_back(job.id);
                merged.push_back(std::move(job));
            }
            for (auto& job : jobs_) merged.push_back(std::move(job));
            jobs_ = std::move(merged);
        }
        load_ = LoadState::Loaded;
        waiters = std::move(load_waiters_);
        // The merged list may exceed max_jobs_, so it is trimmed before the write is scheduled.
        trim(lock);
        // A write is scheduled even when the read failed, so the file is rewritten from memory.
        changed(lock);
    }
    // Parked loaders are woken after the lock is released.
    for (auto& w : waiters) w->send(0);
}

std::vector<std::uint64_t> JobJournal::take_inherited() {
    std::lock_guard lock(mutex_);
    // The list is left empty, so each inherited id is handed out once.
    return std::exchange(inherited_, {});
}

void JobJournal::remove(const std::vector<std::uint64_t>& ids) {
    std::unique_lock lock(mutex_);
    // Ids that are not present are ignored, but the version is still bumped and a write scheduled.
    std::erase_if(jobs_, [&](const JournalJob& job) { return std::find(ids.begin(), ids.end(), job.id) != ids.end(); });
    changed(lock);
}

std::uint64_t JobJournal::add(JournalJob job) {
    std::unique_lock lock(mutex_);
    // The journal assigns the id here, replacing any id the caller set.
    job.id = next_id_++;
    const auto id = job.id;
    jobs_.push_back(std::move(job));
    trim(lock);
    changed(lock);
    return id;
}

void JobJournal::update(std::uint64_t id, const std::function<void(JournalJob&)>& change) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const JournalJob& job) { return job.id == id; });
    // An unknown id makes no change and schedules no write.
    if (it == jobs_.end()) return;
    change(*it);
    changed(lock);
}

void JobJournal::push_report(std::uint64_t id, StatusReport report) {
    // The report can be captured by reference because update runs the change before it returns.
    update(id, [&report](JournalJob& job) { job.reports.push_back(std::move(report)); });
}

void JobJournal::pop_report(std::uint64_t id) {
    update(id, [](JournalJob& job) {
        // Reports leave from the front, in the order they were pushed; popping an empty list does
        // nothing.
        if (!job.reports.empty()) job.reports.pop_front();
    });
}

std::vector<JournalJob> JobJournal::jobs() const {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller reads it without the lock.
    return jobs_;
}

void JobJournal::trim(std::unique_lock<std::mutex>&) {
    // Finished jobs go first, in list order. If none is finished, the first job goes even if
    // unfinished, and its id leaves inherited_. With max 2 and jobs [A unfinished, B finished, C],
    // B is erased; with [A, B, C] all unfinished, A is erased.
    while (jobs_.size() > max_jobs_) {
        auto oldest_finished =
            std::find_if(jobs_.begin(), jobs_.end(), [](const JournalJob& j) { return j.finished(); });
        if (oldest_finished != jobs_.end()) {
            jobs_.erase(oldest_finished);
            continue;
        }
        log_warn(lc_jobs, "[print-jobs] The job journal is full; order " + jobs_.front().order_id +
                              " is no longer kept across a restart");
        std::erase(inherited_, jobs_.front().id);
        jobs_.erase(jobs_.begin());
    }
}

void JobJournal::changed(std::unique_lock<std::mutex>&) {
    ++version_;
    // writing_ keeps a single write loop running; a change made during a write only bumps
    // version_, and the running loop picks it up.
    if (writing_) return;
    writing_ = true;
    // The spawned loop holds a shared pointer, so the journal outlives it.
    auto self = shared_from_this();
    Runtime::instance().spawn([self]() { return self->write_loop(); });
}

QCoro::Task<> JobJournal::write_loop() {
    // Nothing is written before the previous run's journal was read.
    co_await load();
    while (true) {
        std::string text;
        std::uint64_t version = 0;
        {
            std::lock_guard lock(mutex_);
            // writing_ is cleared under the same lock as this check, so a change after it finds
            // writing_ false and starts a new loop.
            if (written_ == version_) {
                writing_ = false;
                co_return;
            }
            version = version_;
            // The text is built under the lock from the jobs as they are at this version.
            text = journal_text(jobs_);
        }
        auto wrote = co_await await_future(start_writing(file_, std::move(text)));
        if (!wrote) log_warn(lc_jobs, "[print-jobs] The job journal could not be written: " + wrote.error());
        std::lock_guard lock(mutex_);
        // written_ takes the version the text was built from, not the current one. If version_
        // went from 3 to 5 during the write, the loop writes again.
        written_ = version;
    }
}

QCoro::Task<bool> JobJournal::flushed(std::chrono::milliseconds limit) {
    // The target is the version at the time of the call, so later changes do not lengthen the
    // wait; false means the deadline passed first.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint64_t target = 0;
    {
        std::lock_guard lock(mutex_);
        target = version_;
    }
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (written_ >= target) co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        Race race;
        // The journal has no signal for finished writes, so progress is polled every 5 ms.
        race.add_timeout(std::chrono::milliseconds(5), 0);
        co_await race.wait();
    }
}

}  // namespace tembra
