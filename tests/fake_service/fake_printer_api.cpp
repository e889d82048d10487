#include "fake_service/fake_printer_api.h"

namespace tembra::testing {

std::string FakePrinterApi::sync_path(const std::string& organization_id) { return "/api/printers/" + organization_id; }

std::string FakePrinterApi::events_path(const std::string& organization_id) {
    return "/api/printers/" + organization_id + "/events";
}

void FakePrinterApi::on_sync(const std::string& organization_id, FakeReply reply) {
    service_.reply("POST", sync_path(organization_id), std::move(reply));
}

std::vector<FakeRequest> FakePrinterApi::sync_requests(const std::string& organization_id) const {
    return service_.requests_to("POST", sync_path(organization_id));
}

void FakePrinterApi::on_reports(const std::string& organization_id, FakeReply reply) {
    service_.reply("POST", events_path(organization_id), std::move(reply));
}

std::vector<std::string> FakePrinterApi::reports(const std::string& organization_id) const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests_to("POST", events_path(organization_id))) out.push_back(r.body);
    return out;
}

bool FakePrinterApi::wait_reports(const std::string& organization_id, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
    return service_.wait_requests("POST", events_path(organization_id), count, timeout);
}

std::string report_body(const std::string& device_id, const std::string& order_id, const std::string& printer,
                        const std::string& status, const std::optional<std::string>& error) {
    // Written out by hand (the test values need no escaping), in sorted key order.
    std::string data = "{\"deviceId\":\"" + device_id + "\",";
    if (error) data += "\"error\":\"" + *error + "\",";
    data += "\"orderId\":\"" + order_id + "\",\"printerName\":\"" + printer + "\",\"status\":\"" + status + "\"}";
    return "{\"channel\":\"default\",\"data\":" + data + ",\"event\":\"print.status\"}";
}

}  // namespace tembra::testing
