#include "auth/organizations.h"

#include "common/files.h"
#include "common/url.h"

namespace tembra {

namespace {

std::optional<OrganizationInfo> read_selection(AuthService& auth, const Result<StorageKeys>& keys) {
    return read_encrypted_record<OrganizationInfo>(
        auth, auth.app_data_dir() / kSelectedOrganizationFile,
        [](const std::string& plain) { return parse_organization_info(plain); }, nullptr, &keys);
}

Result<void> write_selection(AuthService& auth, const StorageKey& key, const OrganizationInfo& organization) {
    const std::string text = to_text(to_ordered_json(organization));
    auto encrypted = encrypt_value(key, text);
    if (!encrypted) return std::move(encrypted).take_error();
    auto dirs = create_dirs(auth.app_data_dir());
    if (!dirs) return dirs;
    return write_private_file(auth.app_data_dir() / kSelectedOrganizationFile, *encrypted);
}

}  // namespace

std::optional<OrganizationInfo> load_selected_organization(AuthService& auth) {
    return read_selection(auth, auth.available_storage_keys());
}

Result<void> persist_selected_organization(AuthService& auth, const OrganizationInfo& organization) {
    auto key = get_storage_key(auth);
    if (!key) return std::move(key).take_error();
    return write_selection(auth, *key, organization);
}

QCoro::Task<Result<std::vector<OrganizationInfo>>> get_organizations(AuthService& auth) {
    co_await auth.ensure_session_loaded();
    auto reply = co_await auth.send_api_request("GET", "/organization/list", auth.access_token(), std::nullopt);
    if (!reply) co_return std::move(reply).take_error();
    if (reply->status >= 400) co_return make_error(api_error_message(reply->body, "Failed to fetch organizations"));
    std::vector<OrganizationInfo> list;
    if (!reply->body.is_array()) co_return list;
    for (std::size_t i = 0; i < reply->body.size(); ++i) {
        auto organization = read_organization_info(reply->body_ref().element(i));
        if (!organization) co_return std::vector<OrganizationInfo>();
        list.push_back(std::move(*organization));
    }
    co_return list;
}

QCoro::Task<Result<OrganizationInfo>> set_selected_organization(AuthService& auth, std::string organization_id) {
    co_await auth.ensure_session_loaded();
    json body = json::object();
    body["organizationId"] = std::move(organization_id);
    auto reply =
        co_await auth.send_api_request("POST", "/organization/set-active", auth.access_token(), std::move(body));
    if (!reply) co_return std::move(reply).take_error();
    if (reply->status >= 400) co_return make_error(api_error_message(reply->body, "Failed to select organization"));
    auto organization = read_organization_info(reply->body_ref());
    if (!organization) co_return make_error("Failed to select organization");
    // The id names the organization's paths on the service: one that cannot be a path segment
    // is never stored.
    if (!encode_path_segment(organization->id)) co_return make_error(kInvalidOrganizationId);
    // A pick does not wait while the credential store is being asked (an unlock prompt).
    auto keys = co_await auth.storage_keys(KeyUse::Open, KeyWait::NotWhileAsked);
    if (!keys) co_return std::move(keys).take_error();
    if (auto stored = write_selection(auth, keys->key, *organization); !stored) {
        co_return std::move(stored).take_error();
    }
    co_await auth.restart_listener();
    co_return std::move(*organization);
}

QCoro::Task<std::optional<OrganizationInfo>> get_selected_organization(AuthService& auth) {
    co_await auth.ensure_session_loaded();
    if (!auth.current_user()) co_return std::nullopt;
    auto keys = co_await auth.storage_keys(KeyUse::Open, KeyWait::NotWhileAsked);
    if (!keys) keys = auth.available_storage_keys();
    co_return read_selection(auth, keys);
}

QCoro::Task<> clear_selected_organization(AuthService& auth) {
    delete_selected_organization(auth.app_data_dir());
    co_await auth.restart_listener();
}

}  // namespace tembra
