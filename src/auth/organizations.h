#pragma once
// The organizations of the signed-in user and the selected one, kept only in the encrypted
// file "selected-organization" (every reader decrypts it again).

#include <QCoroTask>

#include <optional>
#include <vector>

#include "auth/auth_service.h"
#include "auth/records.h"
#include "common/result.h"

namespace tembra {

// The error of an organization id that cannot stand in a request path (empty, "." or "..").
inline constexpr const char* kInvalidOrganizationId = "Invalid organization id";

// The stored selection, under the storage keys found so far (`available_storage_keys`): it
// never asks the credential store and never waits, so the runtime's thread may call it. Without
// a key yet it answers none and keeps the file; a file that the keys of the run do not open is
// deleted only when the credential store answered. Never fails and logs nothing.
std::optional<OrganizationInfo> load_selected_organization(AuthService& auth);

// Writes the selection, encrypted; the error is the failing step's text. Blocks while the
// credential store is asked (for the blocking pool and tests).
Result<void> persist_selected_organization(AuthService& auth, const OrganizationInfo& organization);

// "/organization/list"; a reply that is not a readable list gives an empty list.
QCoro::Task<Result<std::vector<OrganizationInfo>>> get_organizations(AuthService& auth);

// "/organization/set-active"; stores the organization the service answers with, then
// restarts the listener. While the credential store is being asked the pick fails with
// kKeyNotAvailableYet rather than wait.
QCoro::Task<Result<OrganizationInfo>> set_selected_organization(AuthService& auth, std::string organization_id);

// The stored selection while somebody is signed in. While the credential store is being asked
// for the key it is read under the key in "auth-key" when there is one, else it is none.
QCoro::Task<std::optional<OrganizationInfo>> get_selected_organization(AuthService& auth);

// Deletes the selection and restarts the listener.
QCoro::Task<> clear_selected_organization(AuthService& auth);

}  // namespace tembra
