#pragma once
// The print jobs' side of quitting: once the program is quitting no ticket goes to CUPS any
// more, the hand-overs under way are let through so that the journal learns their CUPS jobs,
// and the status reports that are ready to go get what is left of a short grace.

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "jobs/job_journal.h"

namespace tembra {

// How long a quit waits for the reports that are ready to go and for the journal's last write.
inline constexpr std::chrono::milliseconds kQuitGrace{2'000};
// The failure a ticket is reported with when the program ended before it reached CUPS.
inline constexpr const char* kClosedBeforePrinted = "The program was closed before the ticket was printed";
// ... and the one of a ticket that was on its way to CUPS when the program ended.
inline constexpr const char* kClosedWhileHandedOver =
    "The program was closed while the ticket was handed to the printer; it may have printed";

class QuitGate : public std::enable_shared_from_this<QuitGate> {
public:
    explicit QuitGate(std::shared_ptr<JobJournal> journal) : journal_(std::move(journal)) {}

    // The program is quitting: no ticket goes to CUPS any more (those not yet there fail with
    // `kClosedBeforePrinted`, which the journal keeps for the next start); resumes once every
    // report and the journal are out, or after `grace`.
    QCoro::Task<> quit(std::chrono::milliseconds grace = kQuitGrace);
    bool closing() const { return closing_.load(); }
    // The quit did not come after all: tickets go to CUPS again.
    void reopen();
    // A ticket starts going to CUPS (false once the program is quitting): the journal first
    // holds it as on its way (when its job's `place` named its journal entry), so that a crash
    // during the hand-over is never taken for a ticket that did not reach CUPS. Then it is there
    // or failed. Called on the runtime thread, where the job goes on at once to journal the CUPS
    // job: a quit, which waits for the hand-overs under way, finds it journaled.
    QCoro::Task<bool> begin_hand_over(std::uint64_t place);
    void end_hand_over();
    // The journal entry of the ticket that the job at `place` hands over next (or none).
    void set_journal_ticket(std::uint64_t place, std::uint64_t journal_id, std::size_t ticket);
    void clear_journal_ticket(std::uint64_t place);
    // The status reports under way (the job chains count them).
    void report_started() { ++reports_in_flight_; }
    void report_ended() { --reports_in_flight_; }

private:
    const std::shared_ptr<JobJournal> journal_;
    mutable std::mutex closing_mutex_;
    std::atomic<bool> closing_ = false;
    int hand_overs_ = 0;  // under closing_mutex_
    std::mutex journal_tickets_mutex_;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::size_t>> journal_tickets_;
    std::atomic<int> reports_in_flight_ = 0;
};

}  // namespace tembra
