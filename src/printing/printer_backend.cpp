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
        // A connection of its own, so that a scheduler that stopped answering fails the
        // submission after a while instead of holding a thread of the blocking pool for ever.
        const auto limit = kCupsSubmitTimeout.count();
        int cancel = 0;
        http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                    static_cast<int>(limit), &cancel);
        if (!http) return 0;
        httpSetTimeout(http, static_cast<double>(limit) / 1000.0, give_up, nullptr);
        const int id = cupsPrintFile2(http, queue, path, title, num_options, options);
        httpClose(http);
        return id;
    }

private:
    static int give_up(http_t*, void*) { return 0; }
};

}  // namespace

PrinterBackend& cups_backend() {
    static CupsBackend backend;
    return backend;
}

}  // namespace tembra
