#include "commands/auth_commands.h"

#include "auth/auth_service.h"
#include "auth/device_auth.h"
#include "auth/organizations.h"
#include "auth/storage.h"
#include "jobs/print_service.h"  // only the type, to take the `print` parameter

namespace tembra {

QCoro::Task<CommandAnswer> get_session_command(Call call) {
    auto auth = call.auth();
    if (!auth) co_return std::move(auth).take_error();
    co_await (*auth)->ensure_session_loaded();
    auto user = (*auth)->current_user();
    if (!user) co_return answer_null();
    co_return answer_json(to_ordered_json(*user));
}

QCoro::Task<CommandAnswer> sign_out_command(Call call) {
    co_await sign_out_routine(call.app());
    co_return answer_null();
}

QCoro::Task<CommandAnswer> request_device_code_command(Call call) {
    auto auth = call.auth();
    if (!auth) co_return std::move(auth).take_error();
    auto info = co_await request_device_code(**auth);
    if (!info) co_return std::move(info).take_error();
    co_return answer_json(to_ordered_json(*info));
}

QCoro::Task<CommandAnswer> poll_device_auth_status_command(Call call) {
    auto auth = call.auth();
    if (!auth) co_return std::move(auth).take_error();
    auto print = call.print();
    if (!print) co_return std::move(print).take_error();
    auto device_code = call.string_arg("deviceCode");
    if (!device_code) co_return std::move(device_code).take_error();
    std::shared_ptr<AuthService> service = *auth;
    auto status = co_await poll_device_auth_status(call.app(), *service, std::move(*device_code));
    co_return answer_json(to_ordered_json(status));
}

QCoro::Task<CommandAnswer> get_organizations_command(Call call) {
    auto auth = call.auth();
    if (!auth) co_return std::move(auth).take_error();
    auto list = co_await get_organizations(**auth);
    if (!list) co_return std::move(list).take_error();
    ordered_json out = ordered_json::array();
    for (const auto& organization : *list) out.push_back(to_ordered_json(organization));
    co_return answer_json(out);
}

QCoro::Task<CommandAnswer> get_selected_organization_command(Call call) {
    auto auth = call.auth();
    if (!auth) co_return std::move(auth).take_error();
    auto organization = co_await get_selected_organization(**auth);
    if (!organization) co_return answer_null();
    co_return answer_json(to_ordered_json(*organization));
}

QCoro::Task<CommandAnswer> set_selected_organization_command(Call call) {
    auto auth = call.auth();
    if (!auth) co_return std::move(auth).take_error();
    auto print = call.print();
    if (!print) co_return std::move(print).take_error();
    auto organization_id = call.string_arg("organizationId");
    if (!organization_id) co_return std::move(organization_id).take_error();
    std::shared_ptr<AuthService> service = *auth;
    auto organization = co_await set_selected_organization(*service, std::move(*organization_id));
    if (!organization) co_return std::move(organization).take_error();
    co_return answer_json(to_ordered_json(*organization));
}

QCoro::Task<CommandAnswer> clear_selected_organization_command(Call call) {
    auto auth = call.auth();
    if (!auth) co_return std::move(auth).take_error();
    auto print = call.print();
    if (!print) co_return std::move(print).take_error();
    co_await clear_selected_organization(**auth);
    co_return answer_null();
}

CommandAnswer get_device_id_command(Call& call) {
    auto auth = call.auth();
    if (!auth) return std::move(auth).take_error();
    return answer_json(json(get_or_create_device_id((*auth)->app_data_dir())));
}

void register_auth_commands(CommandRegistry& registry) {
    registry.add({"get_session", RunsOn::Task, {}, get_session_command});
    registry.add({"request_device_code", RunsOn::Task, {}, request_device_code_command});
    registry.add({"poll_device_auth_status", RunsOn::Task, {}, poll_device_auth_status_command});
    registry.add({"sign_out", RunsOn::Task, {}, sign_out_command});
    registry.add({"get_organizations", RunsOn::Task, {}, get_organizations_command});
    registry.add({"get_selected_organization", RunsOn::Task, {}, get_selected_organization_command});
    registry.add({"set_selected_organization", RunsOn::Task, {}, set_selected_organization_command});
    registry.add({"clear_selected_organization", RunsOn::Task, {}, clear_selected_organization_command});
    registry.add({"get_device_id", RunsOn::MainThread, get_device_id_command, {}});
}

}  // namespace tembra
