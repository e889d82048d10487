#pragma once
// The narrow contact with libcups: fetching the destination list and submitting a file. The
// derivations and look-ups run over this interface; the real one calls libcups, tests may stage
// a destination list or a submission of their own.

#include <cups/cups.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <span>

#include "common/result.h"

namespace tembra {

// How long the destination list may take: the scheduler stopped, halted or restarting gives no
// answer, and the callers (a print job, the printer sync, the printer list of the window) must
// go on with an error rather than wait for minutes.
inline constexpr std::chrono::milliseconds kCupsAnswerLimit{5'000};

// Why there is no destination list when the scheduler cannot be reached or does not answer in
// time (as opposed to a scheduler that answers with no destinations).
inline constexpr const char* kCupsUnreachable = "The print system (CUPS) cannot be reached";

// Owns a destination array as libcups hands it out, freed with cupsFreeDests. An array built
// by hand must be allocated the way libcups does it (malloc'ed array, strdup'ed names, options
// from cupsAddOption).
class DestinationList {
public:
    DestinationList() = default;
    DestinationList(int count, cups_dest_t* dests);
    ~DestinationList();
    DestinationList(DestinationList&& other) noexcept;
    DestinationList& operator=(DestinationList&& other) noexcept;
    DestinationList(const DestinationList&) = delete;
    DestinationList& operator=(const DestinationList&) = delete;

    // Empty when CUPS reported no destinations (a count of 0 or less, or no array).
    std::span<const cups_dest_t> items() const;

private:
    void release();

    int count_ = 0;
    cups_dest_t* dests_ = nullptr;
};

// The identity of one CUPS job: its queue, its id and when CUPS created it ("time-at-creation",
// seconds since the epoch). CUPS numbers its jobs anew once it lost its job cache, so an id alone
// may name another job later. `created` 0 means not known (then the first job seen under that
// queue and id is taken for it).
struct CupsJobRef {
    std::string queue;
    int id = 0;
    std::int64_t created = 0;
    friend bool operator==(const CupsJobRef&, const CupsJobRef&) = default;
};

// The longest the real backend waits for the scheduler at any one step of a submission.
inline constexpr std::chrono::milliseconds kCupsSubmitTimeout{10'000};

class PrinterBackend {
public:
    virtual ~PrinterBackend() = default;
    // A fresh destination list; every call asks CUPS again. Fails with kCupsUnreachable when
    // the scheduler cannot be reached or has not answered within `limit`; a scheduler without
    // destinations answers an empty list.
    virtual Result<DestinationList> get_destinations(std::chrono::milliseconds limit) = 0;
    // Submits a file as one job. Fails with kCupsUnreachable when the scheduler cannot be
    // reached or does not answer, otherwise with "cupsPrintFile: " and CUPS's own words.
    virtual Result<CupsJobRef> print_file(const char* queue, const char* path, const char* title, int num_options,
                                          cups_option_t* options) = 0;
};

// The backend over libcups (cupsGetDests2 on a connection of its own, bounded in time; the job
// made with Create-Job, its creation time read, and the file sent with Send-Document, over a
// connection of its own with `kCupsSubmitTimeout`). Blocking; safe from
// any thread, as libcups keeps its state per thread.
PrinterBackend& cups_backend();

}  // namespace tembra
