/*
 * Gates the handing of tickets to CUPS against quitting. `begin_hand_over` refuses once closing,
 * otherwise counts the hand-over and, when the place has a journal ticket, marks it Handing and
 * waits for a flush; `end_hand_over` takes the count back. `quit` sets closing, waits within
 * `grace` for the count to reach zero and then for reports in flight, and finally flushes the
 * journal. `reopen` lets hand-overs start again.
 */
#include "jobs/quit_gate.h"

#include <algorithm>
#include <string>

#include "common/log.h"
#include "runtime/runtime.h"

namespace tembra {
namespace {

// Made outside the coroutine (GCC 12 mishandles lambda captures inside them).
void journal_handing(JobJournal& journal, std::uint64_t id, std::size_t ticket) {
    // Wall-clock seconds since the epoch, stored as the ticket's handed time.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    journal.update(id, [ticket, now](JournalJob& entry) {
        // A ticket index past the entry's tickets leaves the entry unchanged.
        if (ticket >= entry.tickets.size()) return;
        entry.tickets[ticket].state = JournalTicket::State::Handing;
        entry.tickets[ticket].handed = now;
    });
}

}  // namespace

void QuitGate::reopen() {
    std::lock_guard lock(closing_mutex_);
    closing_ = false;
}

void QuitGate::set_journal_ticket(std::uint64_t place, std::uint64_t journal_id, std::size_t ticket) {
    std::lock_guard lock(journal_tickets_mutex_);
    journal_tickets_[place] = {journal_id, ticket};
}

void QuitGate::clear_journal_ticket(std::uint64_t place) {
    std::lock_guard lock(journal_tickets_mutex_);
    journal_tickets_.erase(place);
}

QCoro::Task<bool> QuitGate::begin_hand_over(std::uint64_t place) {
    {
        std::lock_guard lock(closing_mutex_);
        // A refused hand-over is not counted, so only a true result is paired with
        // `end_hand_over`.
        if (closing_) co_return false;
        ++hand_overs_;
    }
    std::optional<std::pair<std::uint64_t, std::size_t>> entry;
    {
        std::lock_guard lock(journal_tickets_mutex_);
        // A place with no journal ticket set skips the journal step and still returns true.
        if (auto it = journal_tickets_.find(place); it != journal_tickets_.end()) entry = it->second;
    }
    if (entry) {
        journal_handing(*journal_, entry->first, entry->second);
        // The flush result is not checked; the hand-over goes on even if the write is late.
        co_await journal_->flushed(kJournalFlushWait);
    }
    co_return true;
}

void QuitGate::end_hand_over() {
    std::lock_guard lock(closing_mutex_);
    --hand_overs_;
}

QCoro::Task<> QuitGate::quit(std::chrono::milliseconds grace) {
    // Keeps the gate alive across the awaits below.
    auto self = shared_from_this();
    {
        std::lock_guard lock(closing_mutex_);
        closing_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // A ticket on its way to CUPS is let through, so that the journal learns its CUPS job.
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(closing_mutex_);
            // Read under the same mutex that sets `closing_`, so no hand-over starts once this
            // count is seen.
            if (hand_overs_ == 0) break;
        }
        Race race;
        race.add_timeout(std::chrono::milliseconds(10), 0);
        co_await race.wait();
    }
    // The reports that are ready to go get the time that is left; what is not out by then stays
    // in the journal for the next start.
    while (reports_in_flight_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        Race race;
        race.add_timeout(std::chrono::milliseconds(10), 0);
        co_await race.wait();
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waits at least 200 ms: with 1000 ms grace and 950 ms spent, `left` is 50 ms and the flush
    // still gets 200 ms.
    const bool written = co_await journal_->flushed(std::max(left, std::chrono::milliseconds(200)));
    const int pending = reports_in_flight_.load();
    if (pending > 0) {
        log_info(lc_jobs, "[print-jobs] Quitting with " + std::to_string(pending) +
                              " status report(s) not yet out; the journal keeps them for the next start");
    }
    if (!written) log_warn(lc_jobs, "[print-jobs] Quitting before the job journal took the last changes");
}

}  // namespace tembra
