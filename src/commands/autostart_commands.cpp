#include "commands/autostart_commands.h"

#include "autostart/autostart.h"

namespace tembra {
namespace {

CommandAnswer get_auto_start_enabled_command(Call& call) {
    auto config = call.auto_start();
    if (!config) return std::move(config).take_error();
    return answer_json(json(is_auto_start_enabled(**config)));
}

CommandAnswer set_auto_start_command(Call& call) {
    auto config = call.auto_start();
    if (!config) return std::move(config).take_error();
    auto enabled = call.bool_arg("enabled");
    if (!enabled) return std::move(enabled).take_error();
    auto applied = apply_auto_start(**config, *enabled);
    if (!applied) return make_error(applied.error());
    return answer_null();
}

}  // namespace

void register_autostart_commands(CommandRegistry& registry) {
    registry.add({"get_auto_start_enabled", RunsOn::MainThread, get_auto_start_enabled_command, {}});
    registry.add({"set_auto_start", RunsOn::MainThread, set_auto_start_command, {}});
}

}  // namespace tembra
