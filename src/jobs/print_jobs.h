#pragma once
// Print jobs: deciding whether a print event is meant for this installation and for which of its
// printers, printing it on each, and telling the service how it went.

#include <QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/records.h"
#include "common/json.h"
#include "common/result.h"
#include "jobs/print_service.h"
#include "jobs/targets.h"

namespace tembra {

// Posts one job status to the organization's events endpoint. Nothing is sent without a service
// base URL or an access token; a failed report is logged and otherwise ignored.
QCoro::Task<> report_job_status(PrintService& service, const OrganizationInfo& organization,
                                std::string order_id, std::string printer_name, std::string status,
                                std::optional<std::string> error = std::nullopt);

// The body of one job task.
QCoro::Task<> handle_print_event(std::shared_ptr<PrintService> service, std::string event_name, json payload);

}  // namespace tembra
