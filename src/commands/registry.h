#pragma once
// The IPC command handler: the program's commands by exact name, each with the thread it runs
// on. A command takes its arguments in order through `Call`; the first argument that cannot be
// taken ends the call with its rejection.

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "common/shell.h"

namespace tembra {

// What a command answers: the JSON text of the resolved value, or the message it rejects with
// (sent to the page as a JSON string).
using CommandAnswer = Result<std::string>;

class Call {
public:
    // `args` keeps the keys its text repeated, so that a record argument can refuse them.
    Call(std::string command, JsonDocument args, AppHandle app)
        : command_(std::move(command)),
          args_(std::move(args)),
          app_(app) {}

    const std::string& command() const { return command_; }
    const json& args() const { return args_.value; }
    AppHandle app() const { return app_; }

    // The shared services, each under the parameter key the commands name it by; a service that
    // setup has not made is the call's error.
    Result<std::shared_ptr<AuthService>> auth() const { return service(&Services::auth, "auth"); }
    Result<std::shared_ptr<PrintService>> print() const { return service(&Services::print, "print"); }
    Result<std::shared_ptr<AutoStartConfig>> auto_start() const { return service(&Services::auto_start, "autoStart"); }

    Result<std::string> string_arg(std::string_view key) const;
    Result<bool> bool_arg(std::string_view key) const;
    // The raw JSON value of a required argument.
    Result<json> json_arg(std::string_view key) const;
    // A required argument read by `reader`; the reader's error becomes the argument error.
    template <class T>
    Result<T> record_arg(std::string_view key, const std::function<Result<T>(JsonRef)>& reader) const {
        auto raw = arg(key);
        if (!raw) return std::move(raw).take_error();
        auto value = reader(*raw);
        if (!value) return make_error(invalid_args(key, value.error()));
        return value;
    }

    std::string invalid_args(std::string_view key, std::string_view reason) const;
    std::string not_managed(std::string_view key) const;

private:
    template <class T>
    Result<std::shared_ptr<T>> service(std::shared_ptr<T> Services::*member, std::string_view key) const {
        std::shared_ptr<T> value = app_.services ? app_.services->*member : nullptr;
        if (!value) return make_error(not_managed(key));
        return value;
    }

    // A required argument, with the keys its text repeated.
    Result<JsonRef> arg(std::string_view key) const;

    std::string command_;
    JsonDocument args_;
    AppHandle app_;
};

enum class RunsOn { MainThread, Task };

struct CommandEntry {
    std::string name;
    RunsOn runs_on = RunsOn::MainThread;
    std::function<CommandAnswer(Call&)> main;              // for RunsOn::MainThread
    std::function<QCoro::Task<CommandAnswer>(Call)> task;  // for RunsOn::Task
};

// Helpers for answers.
CommandAnswer answer_null();
CommandAnswer answer_json(const json& value);
CommandAnswer answer_json(const ordered_json& value);

class CommandRegistry {
public:
    // Adds one command; a name added twice keeps the first entry.
    void add(CommandEntry entry);

    // Handles a call: answers whether the name is one of the registered commands. When it is,
    // `respond` is called exactly once with the outcome, at once for a main-thread command or
    // later from the runtime thread for a task.
    bool invoke_handler(Call call, std::function<void(CommandAnswer)> respond) const;

    bool contains(const std::string& name) const { return entries_.count(name) != 0; }

    // Every registered name, sorted.
    std::vector<std::string> names() const;

private:
    std::map<std::string, CommandEntry> entries_;
};

// The shell's rejection for a name that no handler knows.
std::string command_not_found(std::string_view name);

// The shell's side of a call: hands it to the handler, and rejects a name the handler does not
// know with "Command {} not found".
void dispatch_call(const CommandRegistry& registry, Call call, std::function<void(CommandAnswer)> respond);

// Registers every command of the program.
void register_all_commands(CommandRegistry& registry);

}  // namespace tembra
