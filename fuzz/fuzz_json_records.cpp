// The JSON reader and every record read through it from outside: stream messages, the stored
// session and organization, the service's answers, render results, print targets and test
// print arguments. Whatever parses is also written back out, as values leaving the program are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/auth_service.h"
#include "auth/records.h"
#include "common/json.h"
#include "jobs/render_result.h"
#include "jobs/targets.h"
#include "jobs/test_print.h"
#include "realtime/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tembra::parse_stored_session(text);
    (void)tembra::parse_organization_info(text);
    auto value = tembra::parse_json(text);
    // A data message read quickly from its text is the one the full reading gives.
    if (auto quick = tembra::read_user_event_text(text)) {
        auto full = value ? tembra::read_user_event(*value) : tembra::Result<tembra::UserEvent>(tembra::make_error("-"));
        if (!full || (value && tembra::read_system_event(*value)) || quick->id != full->id ||
            quick->event != full->event || quick->channel != full->channel ||
            tembra::to_text(quick->data) != tembra::to_text(full->data))
            __builtin_trap();
    }
    if (!value) return 0;
    // Whatever parses reads as the JSON library's own parser reads it (which keeps the last of
    // repeated keys, as the markers do); the library refuses only a lone surrogate escape more.
    {
        tembra::json theirs = tembra::json::parse(text, nullptr, false);
        tembra::json ours = *value;
        tembra::strip_markers(ours);
        if (theirs.is_discarded() ? text.find("\\u") == std::string_view::npos : ours != theirs) __builtin_trap();
    }
    (void)tembra::read_user_event(*value);
    (void)tembra::read_system_event(*value);
    (void)tembra::read_user_info(*value);
    (void)tembra::read_render_result(*value);
    (void)tembra::read_target_printers(*value);
    (void)tembra::read_print_test_params(*value);
    (void)tembra::api_error_message(*value, "fallback");
    if (value->is_object()) {
        for (const auto& [key, member] : value->items()) {
            (void)tembra::read_render_result(member);
            (void)tembra::read_target_printers(member);
        }
    }
    (void)tembra::to_text(*value);
    tembra::json copy = *value;
    tembra::strip_markers(copy);
    (void)tembra::describe_json(copy);
    return 0;
}
