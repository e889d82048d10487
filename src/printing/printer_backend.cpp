#include "printing/printer_backend.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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
    : count_(std::exchange(other.count_, 0)),
      dests_(std::exchange(other.dests_, nullptr)) {}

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
        http_t* http =
            httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connect_ms, nullptr);
        if (http == nullptr) return make_error(kCupsUnreachable);
        httpSetTimeout(http, kWaitSliceSeconds, wait_on_until_deadline, &deadline);
        if (!scheduler_answers(http, deadline)) {
            httpClose(http);
            return make_error(kCupsUnreachable);
        }
        cups_dest_t* dests = nullptr;
        const int count = cupsGetDests2(http, &dests);
        DestinationList list(count, dests);
        // No destinations, or no default one, and a request that got no answer (the scheduler
        // stopped answering since; the default destination is asked for last): not the same as
        // a scheduler that has no printers or no default printer.
        const bool has_default = std::any_of(list.items().begin(), list.items().end(),
                                             [](const cups_dest_t& dest) { return dest.is_default != 0; });
        const bool unanswered = (list.items().empty() || !has_default) && got_no_answer(http, deadline);
        httpClose(http);
        if (unanswered) return make_error(kCupsUnreachable);
        return list;
    }

    Result<CupsJobRef> print_file(const char* queue, const char* path, const char* title, int num_options,
                                  cups_option_t* options) override {
        // A connection of its own, so that a scheduler that stopped answering fails the
        // submission after a while instead of holding a thread of the blocking pool for ever.
        const auto limit = kCupsSubmitTimeout.count();
        int cancel = 0;
        http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                    static_cast<int>(limit), &cancel);
        if (!http) return make_error(kCupsUnreachable);
        httpSetTimeout(http, static_cast<double>(limit) / 1000.0, give_up, nullptr);
        auto result = submit(http, queue, path, title, num_options, options);
        httpClose(http);
        return result;
    }

private:
    static int give_up(http_t*, void*) { return 0; }

    // Why a request failed: no answer at all, or CUPS's own words.
    static Error refusal(http_t* http) {
        if (httpError(http) != 0 || cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
            return make_error(kCupsUnreachable);
        }
        const char* words = cupsLastErrorString();
        return make_error(std::string("cupsPrintFile: ") + (words && *words ? words : ippErrorString(cupsLastError())));
    }

    // When CUPS created the job: asked before its document is sent, so the job cannot have
    // ended (and been forgotten) yet. 0 when CUPS does not say.
    static std::int64_t creation_time(http_t* http, int id) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const std::string uri = "ipp://localhost/jobs/" + std::to_string(id);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "time-at-creation");
        ipp_t* response = cupsDoRequest(http, request, "/");
        std::int64_t created = 0;
        if (ipp_attribute_t* attr = ippFindAttribute(response, "time-at-creation", IPP_TAG_INTEGER)) {
            created = ippGetInteger(attr, 0);
        }
        ippDelete(response);
        return created;
    }

    // Create-Job in English, whatever the computer's language: the job's messages (those of its
    // backend among them) are then the words the job follower knows.
    static int create_job(http_t* http, const char* queue, const char* title, int num_options, cups_option_t* options) {
        ipp_t* request = ippNewRequest(IPP_OP_CREATE_JOB);
        if (ipp_attribute_t* language = ippFindAttribute(request, "attributes-natural-language", IPP_TAG_LANGUAGE)) {
            ippSetString(request, &language, 0, "en");
        }
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0, "/printers/%s", queue);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        if (title && *title) ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title);
        cupsEncodeOptions2(request, num_options, options, IPP_TAG_OPERATION);
        cupsEncodeOptions2(request, num_options, options, IPP_TAG_JOB);
        const std::string resource = std::string("/printers/") + queue;
        ipp_t* response = cupsDoRequest(http, request, resource.c_str());
        int id = 0;
        if (ipp_attribute_t* attr = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) id = ippGetInteger(attr, 0);
        ippDelete(response);
        return cupsLastError() <= IPP_STATUS_OK_CONFLICTING ? id : 0;
    }

    // The job is created first (Create-Job), its creation time read, then its file sent
    // (Send-Document), so that the job is known by queue, id and creation time from the start.
    static Result<CupsJobRef> submit(http_t* http, const char* queue, const char* path, const char* title,
                                     int num_options, cups_option_t* options) {
        const int id = create_job(http, queue, title, num_options, options);
        if (id == 0) return refusal(http);
        CupsJobRef job{queue, id, creation_time(http, id)};
        const char* format = cupsGetOption("document-format", num_options, options);
        if (!format) format = CUPS_FORMAT_AUTO;
        const Result<void> sent = send_document(http, queue, id, path, format);
        if (sent) return job;
        // The job has no whole document: withdrawn, so that nothing of it prints.
        if (cupsCancelJob2(http, queue, id, 0) == IPP_STATUS_OK || cupsLastError() == IPP_STATUS_ERROR_NOT_POSSIBLE) {
            return make_error(sent.error());
        }
        return make_error(sent.error() + " (the ticket may still print)");
    }

    static Result<void> send_document(http_t* http, const char* queue, int id, const char* path, const char* format) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return make_error(std::string("cupsPrintFile: ") + std::strerror(errno));
        const char* name = std::strrchr(path, '/');
        if (cupsStartDocument(http, queue, id, name ? name + 1 : path, format, 1) != HTTP_STATUS_CONTINUE) {
            ::close(fd);
            return refusal(http);
        }
        char buffer[32768];
        bool written = true;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = n == 0;
                break;
            }
            if (cupsWriteRequestData(http, buffer, static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE) {
                written = false;
                break;
            }
        }
        ::close(fd);
        const ipp_status_t status = cupsFinishDocument(http, queue);
        if (!written || status > IPP_STATUS_OK_CONFLICTING) return refusal(http);
        return success();
    }
};

}  // namespace

PrinterBackend& cups_backend() {
    static CupsBackend backend;
    return backend;
}

}  // namespace tembra
