#include "auth/device_auth.h"

#include "common/log.h"
#include "common/url.h"

namespace tembra {
namespace {

const json* string_field(const json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return nullptr;
    return &*it;
}

const char* status_text(DeviceAuthStatus::Kind kind) {
    switch (kind) {
        case DeviceAuthStatus::Kind::Pending: return "pending";
        case DeviceAuthStatus::Kind::Authorized: return "authorized";
        case DeviceAuthStatus::Kind::Denied: return "denied";
        case DeviceAuthStatus::Kind::Expired: return "expired";
        case DeviceAuthStatus::Kind::SlowDown: return "slow_down";
        case DeviceAuthStatus::Kind::Error: return "error";
    }
    return "error";
}

}  // namespace

ordered_json to_ordered_json(const DeviceCodeInfo& info) {
    ordered_json out = ordered_json::object();
    out["userCode"] = info.user_code;
    out["verificationUri"] = info.verification_uri;
    if (info.verification_uri_complete) out["verificationUriComplete"] = *info.verification_uri_complete;
    out["verificationUriWithRedirect"] = info.verification_uri_with_redirect;
    out["deviceCode"] = info.device_code;
    out["interval"] = info.interval;
    return out;
}

ordered_json to_ordered_json(const DeviceAuthStatus& status) {
    ordered_json out = ordered_json::object();
    out["status"] = status_text(status.kind);
    if (status.kind == DeviceAuthStatus::Kind::Authorized && status.user) out["user"] = to_ordered_json(*status.user);
    if (status.kind == DeviceAuthStatus::Kind::Error) out["error"] = status.error;
    return out;
}

QCoro::Task<Result<DeviceCodeInfo>> request_device_code(AuthService& auth) {
    co_await auth.ensure_session_loaded();
    std::optional<std::string> token = auth.access_token();
    json body = json::object();
    body["client_id"] = kDeviceClientId;
    body["scope"] = kDeviceScope;
    auto reply = co_await auth.send_api_request("POST", "/device/code", std::move(token), std::move(body));
    if (!reply) co_return std::move(reply).take_error();
    const json& b = reply->body;
    if (reply->status >= 400) {
        if (const json* description = string_field(b, "error_description"))
            co_return make_error(description->get<std::string>());
        co_return make_error("Failed to request device code");
    }
    const json* user_code = string_field(b, "user_code");
    const json* device_code = string_field(b, "device_code");
    const json* verification_uri = string_field(b, "verification_uri");
    if (!user_code || !device_code || !verification_uri) {
        co_return make_error("No data returned from device code request");
    }
    const std::string redirect = percent_encode(kDeviceRedirect);
    DeviceCodeInfo info;
    info.user_code = user_code->get<std::string>();
    info.verification_uri = verification_uri->get<std::string>();
    info.device_code = device_code->get<std::string>();
    info.verification_uri_with_redirect =
        info.verification_uri + "?user_code=" + percent_encode(info.user_code) + "&redirect_uri=" + redirect;
    if (const json* complete = string_field(b, "verification_uri_complete")) {
        info.verification_uri_complete = complete->get<std::string>() + "&redirect_uri=" + redirect;
    }
    // Only an integer written without a sign is held as one: "-0", "7.0" and "1e1" are not.
    auto interval = b.find("interval");
    info.interval =
        interval != b.end() && interval->is_number_unsigned() ? interval->get<std::uint64_t>() : kDefaultPollInterval;
    co_return info;
}

QCoro::Task<DeviceAuthStatus> poll_device_auth_status(AppHandle app, AuthService& auth, std::string device_code) {
    std::optional<std::string> token = auth.access_token();
    json body = json::object();
    body["client_id"] = kDeviceClientId;
    body["device_code"] = std::move(device_code);
    body["grant_type"] = kDeviceGrantType;
    auto reply = co_await auth.send_api_request("POST", "/device/token", std::move(token), std::move(body));
    if (!reply) co_return DeviceAuthStatus::failed(reply.error());
    const int status = reply->status;
    const json& b = reply->body;

    const json* access_token = string_field(b, "access_token");
    if (!(access_token && status < 400)) {
        if (const json* error = string_field(b, "error")) {
            const std::string code = error->get<std::string>();
            if (code == "authorization_pending") co_return DeviceAuthStatus::pending();
            if (code == "slow_down") co_return DeviceAuthStatus{DeviceAuthStatus::Kind::SlowDown, {}, {}};
            if (code == "access_denied") co_return DeviceAuthStatus{DeviceAuthStatus::Kind::Denied, {}, {}};
            if (code == "expired_token") co_return DeviceAuthStatus{DeviceAuthStatus::Kind::Expired, {}, {}};
            const json* description = string_field(b, "error_description");
            co_return DeviceAuthStatus::failed(description ? description->get<std::string>() : "Unknown error");
        }
        if (status >= 400) co_return DeviceAuthStatus::failed("Unexpected response (" + std::to_string(status) + ")");
        co_return DeviceAuthStatus::pending();
    }

    const std::string new_token = access_token->get<std::string>();
    auto validated = co_await auth.validate_session(new_token);
    if (!validated) co_return DeviceAuthStatus::failed(validated.error());
    if (!validated->has_value()) co_return DeviceAuthStatus::failed("Authorized, but no session was returned");
    UserInfo user = **validated;

    StoredSession session{new_token, user};
    if (auto persisted = co_await auth.persist_session_off_thread(session); !persisted) {
        log_warn(lc_auth(), "[auth] failed to persist session: " + persisted.error());
    }
    auth.set_signed_in(std::move(session));
    emit_session_changed(app, user);
    co_await auth.restart_listener();
    co_return DeviceAuthStatus::authorized(std::move(user));
}

}  // namespace tembra
