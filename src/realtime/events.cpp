#include "realtime/events.h"

#include <cmath>
#include <limits>

namespace tembra {
namespace {

const char* kVariants = "`connected`, `reconnect`, `error`, `disconnected`, `ping`";

template <class T>
Result<SystemEvent> system(T variant) {
    return SystemEvent{std::move(variant)};
}

// The members of a variant, read from the rest of the object or from the array after its tag.
Result<SystemEvent> read_variant(const std::string& type, JsonRef members_ref) {
    const json& members = members_ref.value();
    if (type == "connected") {
        auto reader = RecordReader::open(members_ref, {"channel", "cursor"}, "struct variant SystemEvent::Connected");
        if (!reader) return std::move(reader).take_error();
        auto channel = reader->string("channel");
        if (!channel) return std::move(channel).take_error();
        auto cursor = reader->optional_string("cursor");
        if (!cursor) return std::move(cursor).take_error();
        return system(SystemEvent::Connected{std::move(*channel), std::move(*cursor)});
    }
    if (type == "reconnect") {
        auto reader = RecordReader::open(members_ref, {"timestamp"}, "struct variant SystemEvent::Reconnect");
        if (!reader) return std::move(reader).take_error();
        auto timestamp = reader->number("timestamp");
        if (!timestamp) return std::move(timestamp).take_error();
        return system(SystemEvent::Reconnect{*timestamp});
    }
    if (type == "error") {
        auto reader = RecordReader::open(members_ref, {"error"}, "struct variant SystemEvent::Error");
        if (!reader) return std::move(reader).take_error();
        auto error = reader->string("error");
        if (!error) return std::move(error).take_error();
        return system(SystemEvent::Error{std::move(*error)});
    }
    if (type == "disconnected" || type == "ping") {
        if (members.is_array() && !members.empty()) {
            return make_error("invalid length " + std::to_string(members.size() + 1) + ", expected 1 element");
        }
        if (type == "ping") return system(SystemEvent::Ping{});
        return system(SystemEvent::Disconnected{});
    }
    return make_error("unknown variant `" + type + "`, expected one of " + kVariants);
}

}  // namespace

Result<UserEvent> read_user_event(JsonRef value) {
    auto reader = RecordReader::open(value, {"id", "data", "event", "channel"}, "struct UserEvent");
    if (!reader) return std::move(reader).take_error();
    auto id = reader->string("id");
    if (!id) return std::move(id).take_error();
    // Absent, it reads as null.
    const JsonRef data = reader->member("data");
    auto event = reader->string("event");
    if (!event) return std::move(event).take_error();
    auto channel = reader->string("channel");
    if (!channel) return std::move(channel).take_error();
    return UserEvent{std::move(*id), JsonDocument(data.value(), data.repeated()), std::move(*event),
                     std::move(*channel)};
}

std::optional<UserEvent> read_user_event_text(std::string_view text) {
    auto members = scan_json_object(text);
    if (!members) return std::nullopt;
    JsonMember* id = nullptr;
    JsonMember* data = nullptr;
    JsonMember* event = nullptr;
    JsonMember* channel = nullptr;
    for (auto& member : *members) {
        // A tagged object is a control message or no message: the full reading decides.
        if (member.key == "type") return std::nullopt;
        JsonMember** field = member.key == "id"        ? &id
                             : member.key == "data"    ? &data
                             : member.key == "event"   ? &event
                             : member.key == "channel" ? &channel
                                                       : nullptr;
        if (!field) continue;
        if (*field) return std::nullopt;  // repeated
        *field = &member;
    }
    for (const JsonMember* required : {id, event, channel}) {
        if (!required || !required->string) return std::nullopt;
    }
    UserEvent user{std::move(*id->string), nullptr, std::move(*event->string), std::move(*channel->string)};
    if (data) user.data = LazyJson::from_checked_text(std::string(data->text));
    return user;
}

Result<SystemEvent> read_system_event(JsonRef ref) {
    const json& value = ref.value();
    if (value.is_array()) {
        if (value.empty()) return make_error("invalid length 0, expected tag");
        if (!value[0].is_string()) return make_error(invalid_type(value[0], "variant identifier"));
        json members = json::array();
        for (std::size_t i = 1; i < value.size(); ++i) members.push_back(value[i]);
        return read_variant(value[0].get<std::string>(), members);
    }
    if (!value.is_object()) return make_error(invalid_type(value, "internally tagged enum SystemEvent"));
    if (ref.repeated().has("type")) return make_error(duplicate_field("type"));
    auto type = value.find("type");
    if (type == value.end()) return make_error(missing_field("type"));
    if (!type->is_string()) return make_error(invalid_type(*type, "variant identifier"));
    return read_variant(type->get<std::string>(), ref);
}

std::uint64_t timestamp_to_millis(double timestamp) {
    if (std::isnan(timestamp) || timestamp <= 0) return 0;
    // 2^64 is exactly representable; every double below it converts without overflow.
    constexpr double kLimit = 18446744073709551616.0;
    if (timestamp >= kLimit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(timestamp);
}

}  // namespace tembra
