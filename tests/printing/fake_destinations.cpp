#include "fake_destinations.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tembra::testing {

DestinationList make_destinations(const std::vector<FakeDestination>& dests) {
    if (dests.empty()) return {};
    auto* array = static_cast<cups_dest_t*>(std::calloc(dests.size(), sizeof(cups_dest_t)));
    for (std::size_t i = 0; i < dests.size(); ++i) {
        cups_dest_t& dest = array[i];
        if (dests[i].name) {
            // libcups keeps names in its string pool and cupsFreeDests releases them there, so
            // the name is made by cupsAddDest in an array of one and moved over.
            cups_dest_t* single = nullptr;
            cupsAddDest(dests[i].name->c_str(), nullptr, 0, &single);
            dest.name = single->name;
            std::free(single);
        }
        dest.is_default = dests[i].is_default;
        if (dests[i].no_options) continue;
        for (const auto& [key, value] : dests[i].options) {
            dest.num_options = cupsAddOption(key.c_str(), value.c_str(), dest.num_options, &dest.options);
        }
    }
    return DestinationList(static_cast<int>(dests.size()), array);
}

Result<DestinationList> FakeBackend::get_destinations(std::chrono::milliseconds limit) {
    ++destination_fetches;
    last_limit = limit;
    if (fetch_error) return make_error(*fetch_error);
    return make_destinations(destinations);
}

Result<CupsJobRef> FakeBackend::print_file(const char* queue, const char* path, const char* title, int num_options,
                                           cups_option_t* options) {
    RecordedSubmission s;
    s.queue = queue;
    s.path = path;
    s.title = title;
    for (int i = 0; i < num_options; ++i) s.options.emplace_back(options[i].name, options[i].value);
    struct stat st {};
    if (::lstat(path, &st) == 0) {
        s.file_existed = true;
        s.file_mode = st.st_mode & 07777;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        s.file_bytes = bytes.str();
    }
    submissions.push_back(std::move(s));
    if (job_id == 0) return make_error(refusal);
    return CupsJobRef{queue, job_id, 1'700'000'000};
}

}  // namespace tembra::testing
