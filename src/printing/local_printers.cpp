/*
 * Lists the computer's CUPS destinations through a PrinterBackend and submits raw print jobs. The
 * listing asks the backend for destinations within a time limit and turns each into a PrinterInfo.
 * The look-ups scan a list already fetched, while the find_ functions fetch a fresh list on every
 * call and fold any failure into an empty answer. Submission writes the bytes to a private
 * temporary file, turns queue, title and options into C strings, hands them to the backend's
 * print_file, and then removes the file.
 */
#include "printing/local_printers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.h"
#include "common/text.h"

namespace tembra {

Result<std::vector<PrinterInfo>> fetch_local_printers(std::chrono::milliseconds limit, PrinterBackend& backend) {
    auto dests = backend.get_destinations(limit);
    // The backend's error (kCupsUnreachable when the scheduler gives no answer) is passed on
    // unchanged.
    if (!dests) return std::move(dests).take_error();
    std::vector<PrinterInfo> printers;
    printers.reserve(dests->items().size());
    for (const cups_dest_t& dest : dests->items()) printers.push_back(printer_from_destination(dest));
    return printers;
}

const PrinterInfo* default_printer_in(const std::vector<PrinterInfo>& printers) {
    for (const PrinterInfo& printer : printers) {
        if (printer.is_default) return &printer;
    }
    return nullptr;
}

const PrinterInfo* printer_named_in(const std::vector<PrinterInfo>& printers, std::string_view name) {
    for (const PrinterInfo& printer : printers) {
        if (printer.name == name || printer.system_name == name) return &printer;
    }
    return nullptr;
}

std::vector<PrinterInfo> list_local_printers(PrinterBackend& backend) {
    auto printers = fetch_local_printers(kCupsAnswerLimit, backend);
    // The error is dropped here, so an unreachable scheduler gives the same empty list as one
    // without printers.
    if (!printers) return {};
    return std::move(*printers);
}

std::optional<PrinterInfo> find_default_printer(PrinterBackend& backend) {
    const std::vector<PrinterInfo> printers = list_local_printers(backend);
    if (const PrinterInfo* found = default_printer_in(printers)) return *found;
    return std::nullopt;
}

std::optional<PrinterInfo> find_printer_by_name(std::string_view name, PrinterBackend& backend) {
    const std::vector<PrinterInfo> printers = list_local_printers(backend);
    if (const PrinterInfo* found = printer_named_in(printers, name)) return *found;
    return std::nullopt;
}

std::optional<PrinterInfo> find_printer_by_queue(std::string_view queue, PrinterBackend& backend) {
    auto dests = backend.get_destinations(kCupsAnswerLimit);
    if (!dests) return std::nullopt;
    for (const cups_dest_t& dest : dests->items()) {
        // Only the queue name is compared; destinations whose name is null are skipped.
        if (dest.name && std::string_view(dest.name) == queue) return printer_from_destination(dest);
    }
    return std::nullopt;
}

std::optional<std::string> find_default_printer_name(PrinterBackend& backend) {
    auto printer = find_default_printer(backend);
    if (!printer) return std::nullopt;
    return std::move(printer->name);
}

namespace {

// A text for libcups: one with a NUL byte inside is passed as the empty string.
std::string c_text(std::string_view text) {
    // A text with an embedded NUL would reach libcups cut short at that byte through c_str(), so
    // it is replaced whole by the empty string.
    if (text.find('\0') != std::string_view::npos) return {};
    return std::string(text);
}

// Writes the job to a new private file; answers its path.
Result<std::string> write_job_file(std::string_view data) {
    // The system's temporary folder: TMPDIR when set, else /tmp.
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the path is never empty when back() is read on the next
    // line.
    std::string path = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
    if (path.back() != '/') path += '/';
    path += "tembra-print-XXXXXX";
    // mkostemp creates the file exclusively (O_EXCL) with mode 0600, under a name nobody can
    // plant ahead of us.
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return make_error(os_error_text(errno));
    const char* p = data.data();
    std::size_t left = data.size();
    // write may take fewer bytes than asked: p and left advance by what was written until
    // everything is out.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close and unlink may overwrite it.
            int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return make_error(os_error_text(err));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // A failing close can report a write that did not reach the file, so the partial file is
    // removed and the error answered.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return make_error(os_error_text(err));
    }
    return path;
}

}  // namespace

Result<CupsJobRef> submit_print_file(std::string_view queue, std::string_view data, std::string_view title,
                                     const std::vector<PrintOption>& options, PrinterBackend& backend) {
    auto path = write_job_file(data);
    if (!path) return std::move(path).take_error();

    std::string c_queue = c_text(queue);
    std::string c_title = c_text(title);
    std::vector<std::string> texts;
    // Option i's name and value sit at texts[2i] and texts[2i+1]; c_options points into these
    // strings, so texts must outlive the print_file call.
    texts.reserve(options.size() * 2);
    for (const auto& [name, value] : options) {
        texts.push_back(c_text(name));
        texts.push_back(c_text(value));
    }
    std::vector<cups_option_t> c_options(options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
        c_options[i].name = texts[2 * i].data();
        c_options[i].value = texts[2 * i + 1].data();
    }

    // An empty option list is passed as a null pointer with count 0.
    auto job = backend.print_file(c_queue.c_str(), path->c_str(), c_title.c_str(), static_cast<int>(c_options.size()),
                                  c_options.empty() ? nullptr : c_options.data());
    // CUPS has read the whole file by the time cupsPrintFile returns: the receipt must not
    // stay behind in the temporary folder.
    ::unlink(path->c_str());
    // The backend's answer is returned whether it is a job or an error; the file is removed in
    // both cases.
    return job;
}

}  // namespace tembra
