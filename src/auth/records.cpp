#include "auth/records.h"

namespace tembra {

Result<UserInfo> read_user_info(JsonRef value) {
    auto reader = RecordReader::open(value, {"id", "name", "email"}, "struct UserInfo");
    if (!reader) return std::move(reader).take_error();
    auto id = reader->string("id");
    if (!id) return std::move(id).take_error();
    auto name = reader->string("name");
    if (!name) return std::move(name).take_error();
    auto email = reader->string("email");
    if (!email) return std::move(email).take_error();
    return UserInfo{std::move(*id), std::move(*name), std::move(*email)};
}

Result<StoredSession> read_stored_session(JsonRef value) {
    auto reader = RecordReader::open(value, {"accessToken", "user"}, "struct StoredSession");
    if (!reader) return std::move(reader).take_error();
    auto token = reader->string("accessToken");
    if (!token) return std::move(token).take_error();
    auto raw_user = reader->record("user");
    if (!raw_user) return std::move(raw_user).take_error();
    auto user = read_user_info(*raw_user);
    if (!user) return std::move(user).take_error();
    return StoredSession{std::move(*token), std::move(*user)};
}

Result<OrganizationInfo> read_organization_info(JsonRef value) {
    auto reader = RecordReader::open(value, {"id", "name", "slug"}, "struct OrganizationInfo");
    if (!reader) return std::move(reader).take_error();
    auto id = reader->string("id");
    if (!id) return std::move(id).take_error();
    auto name = reader->string("name");
    if (!name) return std::move(name).take_error();
    auto slug = reader->string("slug");
    if (!slug) return std::move(slug).take_error();
    return OrganizationInfo{std::move(*id), std::move(*name), std::move(*slug)};
}

Result<StoredSession> parse_stored_session(std::string_view text) {
    auto value = parse_json_document(text);
    if (!value) return std::move(value).take_error();
    return read_stored_session(*value);
}

Result<OrganizationInfo> parse_organization_info(std::string_view text) {
    auto value = parse_json_document(text);
    if (!value) return std::move(value).take_error();
    return read_organization_info(*value);
}

namespace {
template <class Json>
Json user_to_json(const UserInfo& user) {
    Json out = Json::object();
    out["id"] = user.id;
    out["name"] = user.name;
    out["email"] = user.email;
    return out;
}
}  // namespace

ordered_json to_ordered_json(const UserInfo& user) { return user_to_json<ordered_json>(user); }

json to_sorted_json(const UserInfo& user) { return user_to_json<json>(user); }

ordered_json to_ordered_json(const StoredSession& session) {
    ordered_json out = ordered_json::object();
    out["accessToken"] = session.access_token;
    out["user"] = to_ordered_json(session.user);
    return out;
}

ordered_json to_ordered_json(const OrganizationInfo& organization) {
    ordered_json out = ordered_json::object();
    out["id"] = organization.id;
    out["name"] = organization.name;
    out["slug"] = organization.slug;
    return out;
}

}  // namespace tembra
