// The job journal's reader, on whatever the data folder's file may hold after a crash, a full
// disk or another program: it never crashes, and what it reads is written back as the same jobs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jobs/job_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto jobs = tembra::read_journal_text(text);
    if (!jobs) return 0;
    for (const auto& job : *jobs) (void)job.finished();
    auto again = tembra::read_journal_text(tembra::journal_text(*jobs));
    if (!again || *again != *jobs) __builtin_trap();
    return 0;
}
