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
    auto value = tembra::parse_json_document(text);
    // The plain reading and the one that notes repeats agree.
    {
        auto plain = tembra::parse_json(text);
        if (plain.ok() != value.ok() || (plain && plain->dump() != value->value.dump()) ||
            (!plain && plain.error() != value.error()))
            __builtin_trap();
    }
    // A data message read quickly from its text is the one the full reading gives.
    if (auto quick = tembra::read_user_event_text(text)) {
        auto full =
            value ? tembra::read_user_event(*value) : tembra::Result<tembra::UserEvent>(tembra::make_error("-"));
        if (!full || (value && tembra::read_system_event(*value)) || quick->id != full->id ||
            quick->event != full->event || quick->channel != full->channel)
            __builtin_trap();
        const tembra::JsonDocument quick_data = quick->data;
        const tembra::JsonDocument full_data = full->data;
        if (tembra::to_text(quick_data.value) != tembra::to_text(full_data.value) ||
            quick_data.repeated.pointers() != full_data.repeated.pointers())
            __builtin_trap();
    }
    // Whatever parses reads as the JSON library's own parser reads it (which keeps the last of
    // repeated keys too), and whatever the library reads parses. The library refuses a lone
    // surrogate escape more; it reads a byte-order mark, deeper nesting and a text cut short by
    // a NUL byte (it takes one for the end), which this reader refuses.
    {
        tembra::json theirs = tembra::json::parse(text, nullptr, false);
        if (value) {
            if (theirs.is_discarded() ? text.find("\\u") == std::string_view::npos : value->value != theirs)
                __builtin_trap();
        } else if (!theirs.is_discarded() && text.substr(0, 3) != "\xEF\xBB\xBF" &&
                   text.find('\0') == std::string_view::npos && value.error() != "nesting deeper than 256 levels") {
            __builtin_trap();
        }
    }
    if (!value) return 0;
    (void)tembra::read_user_event(*value);
    (void)tembra::read_system_event(*value);
    (void)tembra::read_user_info(*value);
    (void)tembra::read_render_result(*value);
    (void)tembra::read_target_printers(*value);
    (void)tembra::read_print_test_params(*value);
    (void)tembra::api_error_message(value->value, "fallback");
    const tembra::JsonRef whole(*value);
    if (value->value.is_object()) {
        for (const auto& [key, member] : value->value.items()) {
            (void)tembra::read_render_result(whole.member(key));
            (void)tembra::read_target_printers(whole.member(key));
        }
    }
    (void)tembra::to_text(value->value);
    (void)tembra::describe_json(value->value);
    (void)value->repeated.pointers();
    return 0;
}
