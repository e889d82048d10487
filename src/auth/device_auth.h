#pragma once
// Sign-in with a device code (OAuth 2.0 Device Authorization Grant, RFC 8628). The sign-in
// screen drives the polling; nothing of the flow is kept between calls.

#include <QCoroTask>

#include <cstdint>
#include <optional>
#include <string>

#include "auth/auth_service.h"
#include "auth/records.h"
#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace tembra {

inline constexpr const char* kDeviceClientId = "tembra-printer-client";
inline constexpr const char* kDeviceScope = "openid profile email";
inline constexpr const char* kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr const char* kDeviceRedirect = "tembraptc://auth/callback";
inline constexpr std::uint64_t kDefaultPollInterval = 5;

struct DeviceCodeInfo {
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::string verification_uri_with_redirect;
    std::string device_code;
    std::uint64_t interval = kDefaultPollInterval;
};

// userCode, verificationUri, verificationUriComplete (left out when absent),
// verificationUriWithRedirect, deviceCode, interval.
ordered_json to_ordered_json(const DeviceCodeInfo& info);

struct DeviceAuthStatus {
    enum class Kind { Pending, Authorized, Denied, Expired, SlowDown, Error };
    Kind kind = Kind::Pending;
    std::optional<UserInfo> user;  // Authorized
    std::string error;             // Error

    static DeviceAuthStatus pending() { return {Kind::Pending, {}, {}}; }
    static DeviceAuthStatus authorized(UserInfo u) { return {Kind::Authorized, std::move(u), {}}; }
    static DeviceAuthStatus failed(std::string text) { return {Kind::Error, {}, std::move(text)}; }
};

// {"status": …} with "user" for authorized and "error" for error.
ordered_json to_ordered_json(const DeviceAuthStatus& status);

// Asks the service for a device code; the error is the text to reject with.
QCoro::Task<Result<DeviceCodeInfo>> request_device_code(AuthService& auth);

// One token request, classified. On approval the new token is validated, the session stored,
// the UI told and the listener restarted. Every failure comes back as the error variant.
QCoro::Task<DeviceAuthStatus> poll_device_auth_status(AppHandle app, AuthService& auth, std::string device_code);

}  // namespace tembra
