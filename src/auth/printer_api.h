#pragma once
// The addresses of the service's printer API, built in one place: an organization's printers
// ("/api/printers/{id}", where sync publishes this computer's printers) and its events
// ("/api/printers/{id}/events", where jobs report their status).

#include <string>

#include "common/result.h"

namespace tembra {

enum class PrinterApiResource { Printers, Events };

// The resource's URL under the service base URL `api_url`. The organization id goes into the
// path percent-encoded, so that no id can name another path; an id that cannot be encoded
// fails with kInvalidOrganizationId.
Result<std::string> printer_api_url(const std::string& api_url, const std::string& organization_id,
                                    PrinterApiResource resource);

}  // namespace tembra
