#include "printing/printer_backend.h"

#include <utility>

namespace tembra {

DestinationList::DestinationList(int count, cups_dest_t* dests) {
    if (count > 0 && dests != nullptr) {
        count_ = count;
        dests_ = dests;
    }
}

DestinationList::~DestinationList() { release(); }

DestinationList::DestinationList(DestinationList&& other) noexcept
    : count_(std::exchange(other.count_, 0)), dests_(std::exchange(other.dests_, nullptr)) {}

DestinationList& DestinationList::operator=(DestinationList&& other) noexcept {
    if (this != &other) {
        release();
        count_ = std::exchange(other.count_, 0);
        dests_ = std::exchange(other.dests_, nullptr);
    }
    return *this;
}

void DestinationList::release() {
    if (dests_ != nullptr) cupsFreeDests(count_, dests_);
    count_ = 0;
    dests_ = nullptr;
}

std::span<const cups_dest_t> DestinationList::items() const {
    if (dests_ == nullptr) return {};
    return {dests_, static_cast<std::size_t>(count_)};
}

namespace {

class CupsBackend final : public PrinterBackend {
public:
    DestinationList get_destinations() override {
        cups_dest_t* dests = nullptr;
        int count = cupsGetDests(&dests);
        return DestinationList(count, dests);
    }

    int print_file(const char* queue, const char* path, const char* title, int num_options,
                   cups_option_t* options) override {
        return cupsPrintFile(queue, path, title, num_options, options);
    }
};

}  // namespace

PrinterBackend& cups_backend() {
    static CupsBackend backend;
    return backend;
}

}  // namespace tembra
