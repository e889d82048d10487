#pragma once
// The account records and their JSON forms. Command answers write the keys in declared order;
// readers accept the object form or the array form (see RecordReader).

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tembra {

struct UserInfo {
    std::string id;
    std::string name;
    std::string email;
    bool operator==(const UserInfo&) const = default;
};

struct StoredSession {
    std::string access_token;
    UserInfo user;
    bool operator==(const StoredSession&) const = default;
};

struct OrganizationInfo {
    std::string id;
    std::string name;
    std::string slug;
    bool operator==(const OrganizationInfo&) const = default;
};

Result<UserInfo> read_user_info(JsonRef value);
Result<StoredSession> read_stored_session(JsonRef value);
Result<OrganizationInfo> read_organization_info(JsonRef value);

// Parses a whole text (only white space may follow the value) as one record.
Result<StoredSession> parse_stored_session(std::string_view text);
Result<OrganizationInfo> parse_organization_info(std::string_view text);

// Declared key order: {"id","name","email"}.
ordered_json to_ordered_json(const UserInfo& user);
// Keys sorted: {"email","id","name"} (event payloads).
json to_sorted_json(const UserInfo& user);
// {"accessToken":…,"user":{"id":…,"name":…,"email":…}}
ordered_json to_ordered_json(const StoredSession& session);
// {"id":…,"name":…,"slug":…}
ordered_json to_ordered_json(const OrganizationInfo& organization);

}  // namespace tembra
