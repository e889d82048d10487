#pragma once
// The account commands: the session, device-code sign-in, sign-out, the organizations and the
// device id.

#include <QCoroTask>

#include "commands/registry.h"

namespace tembra {

QCoro::Task<CommandAnswer> get_session_command(Call call);
QCoro::Task<CommandAnswer> sign_out_command(Call call);
QCoro::Task<CommandAnswer> request_device_code_command(Call call);
QCoro::Task<CommandAnswer> poll_device_auth_status_command(Call call);
QCoro::Task<CommandAnswer> get_organizations_command(Call call);
QCoro::Task<CommandAnswer> get_selected_organization_command(Call call);
QCoro::Task<CommandAnswer> set_selected_organization_command(Call call);
QCoro::Task<CommandAnswer> clear_selected_organization_command(Call call);
CommandAnswer get_device_id_command(Call& call);

void register_auth_commands(CommandRegistry& registry);

}  // namespace tembra
