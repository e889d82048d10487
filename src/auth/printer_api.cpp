#include "auth/printer_api.h"

#include "auth/organizations.h"
#include "common/url.h"

namespace tembra {

Result<std::string> printer_api_url(const std::string& api_url, const std::string& organization_id,
                                    PrinterApiResource resource) {
    const std::optional<std::string> segment = encode_path_segment(organization_id);
    if (!segment) return make_error(kInvalidOrganizationId);
    std::string path = "/api/printers/" + *segment;
    if (resource == PrinterApiResource::Events) path += "/events";
    return join_url(api_url, path);
}

}  // namespace tembra
