#include "printing/printer_backend.h"

#include <sys/socket.h>

#include <algorithm>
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

// How often a wait on the scheduler looks at the clock.
constexpr double kWaitSliceSeconds = 0.1;

struct AnswerDeadline {
    std::chrono::steady_clock::time_point at;
    bool given_up = false;
};

// libcups calls this each time a wait on the connection has lasted a slice: wait on until the
// deadline, then give up (the request then fails as if the connection had broken).
int wait_on_until_deadline(http_t*, void* data) {
    auto* deadline = static_cast<AnswerDeadline*>(data);
    if (std::chrono::steady_clock::now() < deadline->at) return 1;
    deadline->given_up = true;
    return 0;
}

// Whether the last request on `http` got no answer at all: the wait ran out, the connection
// failed or broke, or libcups found no scheduler. An answer that refuses the request is an
// answer.
bool got_no_answer(http_t* http, const AnswerDeadline& deadline) {
    return deadline.given_up || httpError(http) != 0 || cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
}

// Whether the scheduler answers on `http` at all ("no default destination" is an answer). One
// short request, so that a scheduler that does not answer costs one wait, not one per request
// of the listing.
bool scheduler_answers(http_t* http, const AnswerDeadline& deadline) {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (response != nullptr) {
        ippDelete(response);
        return true;
    }
    return !got_no_answer(http, deadline);
}

class CupsBackend final : public PrinterBackend {
public:
    Result<DestinationList> get_destinations(std::chrono::milliseconds limit) override {
        // One connection of its own, so that the bound holds for every request the listing
        // makes (the default destination, then the destinations) and for no other call of this
        // thread. A halted scheduler still takes the connection and then never answers.
        AnswerDeadline deadline{std::chrono::steady_clock::now() + limit};
        const int connect_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, limit.count()));
        http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_ms,
                                    nullptr);
        if (http == nullptr) return make_error(kCupsUnreachable);
        httpSetTimeout(http, kWaitSliceSeconds, wait_on_until_deadline, &deadline);
        if (!scheduler_answers(http, deadline)) {
            httpClose(http);
            return make_error(kCupsUnreachable);
        }
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(http, &dests);
        DestinationList list(count, dests);
        // No destinations and a request that got no answer (the scheduler stopped answering
        // since): not the same as a scheduler that has no printers.
        const bool unanswered = list.items().empty() && got_no_answer(http, deadline);
        httpClose(http);
        if (unanswered) return make_error(kCupsUnreachable);
        return list;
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
