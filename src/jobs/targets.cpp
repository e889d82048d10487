#include "jobs/targets.h"

#include <algorithm>
#include <string_view>

#include "printing/local_printers.h"

namespace tembra {

Result<std::vector<TargetPrinter>> read_target_printers(JsonRef ref) {
    const json& value = ref.value();
    if (!value.is_array()) return make_error(invalid_type(value, "a sequence"));
    std::vector<TargetPrinter> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto reader = RecordReader::open(ref.element(i), {"deviceId", "name"}, "struct TargetPrinter");
        if (!reader) return std::move(reader).take_error();
        auto device_id = reader->string("deviceId");
        if (!device_id) return std::move(device_id).take_error();
        auto name = reader->string("name");
        if (!name) return std::move(name).take_error();
        out.push_back({std::move(*device_id), std::move(*name)});
    }
    return out;
}

bool is_device_target(const TargetPrinter& target, const std::string& device_id) {
    return std::string_view(target.device_id).substr(0, target.device_id.find("::")) == device_id;
}

std::vector<std::string> device_target_names(const std::vector<TargetPrinter>& targets, const std::string& device_id) {
    std::vector<std::string> names;
    for (const auto& target : targets) {
        if (is_device_target(target, device_id)) names.push_back(target.name);
    }
    return names;
}

Result<std::vector<ResolvedTarget>> resolve_target_printers(const std::vector<TargetPrinter>& targets,
                                                            const std::string& device_id,
                                                            std::chrono::milliseconds limit, PrinterBackend& backend) {
    std::vector<ResolvedTarget> out;
    const bool any = std::any_of(targets.begin(), targets.end(),
                                 [&](const TargetPrinter& target) { return is_device_target(target, device_id); });
    if (!any) return out;
    // One list for every target, so that all of them see the same printers.
    auto printers = fetch_local_printers(limit, backend);
    if (!printers) return std::move(printers).take_error();
    const PrinterInfo* fallback = default_printer_in(*printers);
    for (const auto& target : targets) {
        if (!is_device_target(target, device_id)) continue;
        if (const PrinterInfo* found = printer_named_in(*printers, target.name)) {
            out.push_back({found->name, std::nullopt, found->system_name});
        } else if (fallback) {
            out.push_back({fallback->name, target.name, fallback->system_name});
        }
    }
    return out;
}

}  // namespace tembra
