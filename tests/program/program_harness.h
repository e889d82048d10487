#pragma once
// Runs the real program offscreen and talks to its page through the DevTools protocol.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "support/test_support.h"

namespace tembra::testing {

// Where the program binary is (set by the build).
std::string program_path();

class ProgramHarness {
public:
    // A program with its own home, data, temporary and runtime folders under one temp dir.
    using Env = std::map<std::string, std::optional<std::string>>;
    explicit ProgramHarness(Env env = {});
    ~ProgramHarness();

    // Starts the program; `args` are its command-line arguments.
    void start(const QStringList& args = {});
    // Starts another process of the program with the same folders and waits for it to end.
    // Answers its exit code (or -1 when it did not end in time) and its output.
    struct Finished {
        int exit_code;
        std::string out;
        std::string err;
    };
    Finished run_again(const QStringList& args, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The same with `overrides` added to the environment (another runtime folder, say).
    Finished run_again_with(const Env& overrides, const QStringList& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Runs the program to its end (for starts that must fail).
    Finished run_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Waits until the page has loaded and the bridge exists.
    bool wait_page_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Evaluates a JavaScript expression in the page (promises awaited); the value as JSON.
    Result<json> eval(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends one DevTools protocol command to the page; its `result` object.
    Result<json> devtools(const std::string& method, const json& params,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Calls a command through window.__TEMBRA_IPC__: {"ok":bool, "value":...}.
    Result<json> invoke(const std::string& command, const json& args = json::object());

    std::string output() const;  // the program's standard output so far
    QProcess& process() { return *process_; }
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path data_dir() const;
    // The loopback port of the program's DevTools protocol.
    int devtools_port() const { return devtools_port_; }
    // Runs another program in the same way (the benchmarks' reference), before `start`.
    void set_program(std::string path) { program_ = std::move(path); }

    void stop();

private:
    QProcessEnvironment environment() const;
    Result<std::string> page_socket_url(std::chrono::milliseconds timeout);

    TempDir dir_;
    std::map<std::string, std::optional<std::string>> env_;
    int devtools_port_ = 0;
    std::unique_ptr<QProcess> process_;
    std::string program_ = program_path();
    mutable std::string out_;
    int next_id_ = 1;
};

}  // namespace tembra::testing
