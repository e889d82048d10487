#include "commands/registry.h"

#include "runtime/runtime.h"

namespace tembra {

std::string Call::invalid_args(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

std::string Call::not_managed(std::string_view key) const {
    return "state not managed for field `" + std::string(key) + "` on command `" + command_ +
           "`. You must call `.manage()` before using this command";
}

Result<JsonRef> Call::arg(std::string_view key) const {
    if (args_.value.is_object() && args_.value.contains(key)) return JsonRef(args_).member(key);
    return make_error(invalid_args(key, "command " + command_ + " missing required key " + std::string(key)));
}

Result<json> Call::json_arg(std::string_view key) const {
    auto raw = arg(key);
    if (!raw) return std::move(raw).take_error();
    return raw->value();
}

Result<std::string> Call::string_arg(std::string_view key) const {
    auto raw = json_arg(key);
    if (!raw) return std::move(raw).take_error();
    if (!raw->is_string()) return make_error(invalid_args(key, invalid_type(*raw, "a string")));
    return raw->get<std::string>();
}

Result<bool> Call::bool_arg(std::string_view key) const {
    auto raw = json_arg(key);
    if (!raw) return std::move(raw).take_error();
    if (!raw->is_boolean()) return make_error(invalid_args(key, invalid_type(*raw, "a boolean")));
    return raw->get<bool>();
}

CommandAnswer answer_null() { return std::string("null"); }
CommandAnswer answer_json(const json& value) { return to_text(value); }
CommandAnswer answer_json(const ordered_json& value) { return to_text(value); }

void CommandRegistry::add(CommandEntry entry) {
    std::string name = entry.name;
    entries_.try_emplace(std::move(name), std::move(entry));
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

bool CommandRegistry::invoke_handler(Call call, std::function<void(CommandAnswer)> respond) const {
    auto it = entries_.find(call.command());
    if (it == entries_.end()) return false;
    const CommandEntry& entry = it->second;
    if (entry.runs_on == RunsOn::MainThread) {
        respond(entry.main(call));
        return true;
    }
    auto task = entry.task;
    Runtime::instance().spawn([task, call = std::move(call), respond = std::move(respond)]() mutable -> QCoro::Task<> {
        CommandAnswer answer = co_await task(std::move(call));
        respond(std::move(answer));
    });
    return true;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void dispatch_call(const CommandRegistry& registry, Call call, std::function<void(CommandAnswer)> respond) {
    std::string name = call.command();
    if (!registry.invoke_handler(std::move(call), respond)) respond(make_error(command_not_found(name)));
}

}  // namespace tembra
