#pragma once
// Destination lists built by hand, and a printer backend that serves them and records
// submissions, for tests that must stage what CUPS reports or returns.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printing/printer_backend.h"

namespace tembra::testing {

struct FakeDestination {
    std::optional<std::string> name;  // nullopt: a destination without a queue name
    int is_default = 0;
    std::vector<std::pair<std::string, std::string>> options;
    bool no_options = false;  // leave num_options 0 and options null
};

// Allocated the way libcups allocates, in the given order (cupsAddDest alone would sort it).
DestinationList make_destinations(const std::vector<FakeDestination>& dests);

struct RecordedSubmission {
    std::string queue;
    std::string path;
    std::string title;
    std::vector<std::pair<std::string, std::string>> options;
    bool file_existed = false;
    mode_t file_mode = 0;
    std::string file_bytes;
};

class FakeBackend : public PrinterBackend {
public:
    std::vector<FakeDestination> destinations;
    int job_id = 1;                                                // what print_file answers; 0 refuses the job
    std::string refusal = "cupsPrintFile: Too many active jobs.";  // the text of a refused job
    int destination_fetches = 0;
    // Set: every fetch fails with it, as when the scheduler does not answer.
    std::optional<std::string> fetch_error;
    std::chrono::milliseconds last_limit{0};  // the limit of the latest fetch
    std::vector<RecordedSubmission> submissions;

    Result<DestinationList> get_destinations(std::chrono::milliseconds limit) override;
    Result<CupsJobRef> print_file(const char* queue, const char* path, const char* title, int num_options,
                                  cups_option_t* options) override;
};

}  // namespace tembra::testing
