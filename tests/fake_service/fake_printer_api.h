#pragma once
// The printer API of the fake Tembra service: the printer sync route of an organization, with a
// status and headers the test sets, and the organization's events endpoint, which records every
// job status report.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"

namespace tembra::testing {

class FakePrinterApi {
public:
    explicit FakePrinterApi(FakeTembraService& service) : service_(service) {}

    // The routes of an organization, as the service sees them (percent-decoded).
    static std::string sync_path(const std::string& organization_id);
    static std::string events_path(const std::string& organization_id);

    // POST "/api/printers/{id}" answers `reply`.
    void on_sync(const std::string& organization_id, FakeReply reply);
    std::vector<FakeRequest> sync_requests(const std::string& organization_id) const;

    // POST "/api/printers/{id}/events" answers `reply` (200 with an empty object unless told).
    void on_reports(const std::string& organization_id, FakeReply reply = json_reply(200, "{}"));
    // The report bodies received so far, in order.
    std::vector<std::string> reports(const std::string& organization_id) const;
    bool wait_reports(const std::string& organization_id, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    FakeTembraService& service_;
};

// A report body as the program writes it (keys sorted, compact).
std::string report_body(const std::string& device_id, const std::string& order_id, const std::string& printer,
                        const std::string& status, const std::optional<std::string>& error = std::nullopt);

}  // namespace tembra::testing
