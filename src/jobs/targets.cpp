#include "jobs/targets.h"

#include <string_view>

#include "printing/local_printers.h"

namespace tembra {

Result<std::vector<TargetPrinter>> read_target_printers(const json& value) {
    if (!value.is_array()) return make_error(invalid_type(value, "a sequence"));
    std::vector<TargetPrinter> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        auto reader = RecordReader::open(element, {"deviceId", "name"}, "struct TargetPrinter");
        if (!reader) return std::move(reader).take_error();
        auto device_id = reader->string("deviceId");
        if (!device_id) return std::move(device_id).take_error();
        auto name = reader->string("name");
        if (!name) return std::move(name).take_error();
        out.push_back({std::move(*device_id), std::move(*name)});
    }
    return out;
}

std::vector<ResolvedTarget> resolve_target_printers(const std::vector<TargetPrinter>& targets,
                                                    const std::string& device_id, PrinterBackend& backend) {
    const std::optional<PrinterInfo> fallback = find_default_printer(backend);
    std::vector<ResolvedTarget> out;
    for (const auto& target : targets) {
        const std::string_view device_part = std::string_view(target.device_id).substr(0, target.device_id.find("::"));
        if (device_part != device_id) continue;
        if (auto found = find_printer_by_name(target.name, backend)) {
            out.push_back({found->name, std::nullopt, found->system_name});
        } else if (fallback) {
            out.push_back({fallback->name, target.name, fallback->system_name});
        }
    }
    return out;
}

}  // namespace tembra
