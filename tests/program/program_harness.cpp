#include "program/program_harness.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QWebSocket>

#include "net/http.h"

namespace tembra::testing {

std::string program_path() { return TEMBRA_PROGRAM_PATH; }

namespace {
int free_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}
}  // namespace

ProgramHarness::ProgramHarness(Env env) : env_(std::move(env)) {
    devtools_port_ = free_port();
    for (const char* sub : {"home", "data", "config", "tmp", "runtime"}) {
        std::filesystem::create_directories(dir_.path() / sub);
    }
    std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
}

ProgramHarness::~ProgramHarness() { stop(); }

std::filesystem::path ProgramHarness::data_dir() const { return dir_.path() / "data" / "biz.marlowix.tembra"; }

QProcessEnvironment ProgramHarness::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto p = [&](const char* sub) { return QString::fromStdString((dir_.path() / sub).string()); };
    env.insert("HOME", p("home"));
    env.insert("XDG_DATA_HOME", p("data"));
    env.insert("XDG_CONFIG_HOME", p("config"));
    env.insert("XDG_RUNTIME_DIR", p("runtime"));
    env.insert("TMPDIR", p("tmp"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    env.insert("QTWEBENGINE_REMOTE_DEBUGGING", QString("127.0.0.1:%1").arg(devtools_port_));
    env.remove("API_URL");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    for (const auto& [k, v] : env_) {
        if (v) env.insert(QString::fromStdString(k), QString::fromStdString(*v));
        else env.remove(QString::fromStdString(k));
    }
    return env;
}

void ProgramHarness::start(const QStringList& args) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(environment());
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->start(QString::fromStdString(program_), args);
    process_->waitForStarted(10000);
}

ProgramHarness::Finished ProgramHarness::run_again(const QStringList& args, std::chrono::milliseconds timeout) {
    return run_again_with({}, args, timeout);
}

ProgramHarness::Finished ProgramHarness::run_again_with(const Env& overrides, const QStringList& args,
                                                        std::chrono::milliseconds timeout) {
    QProcessEnvironment env = environment();
    for (const auto& [k, v] : overrides) {
        if (v) env.insert(QString::fromStdString(k), QString::fromStdString(*v));
        else env.remove(QString::fromStdString(k));
    }
    QProcess other;
    other.setProcessEnvironment(env);
    other.start(QString::fromStdString(program_), args);
    bool ended = other.waitForFinished(static_cast<int>(timeout.count()));
    if (!ended) {
        other.kill();
        other.waitForFinished(5000);
    }
    return {ended ? other.exitCode() : -1, other.readAllStandardOutput().toStdString(),
            other.readAllStandardError().toStdString()};
}

ProgramHarness::Finished ProgramHarness::run_to_end(std::chrono::milliseconds timeout) {
    start();
    bool ended = process_->waitForFinished(static_cast<int>(timeout.count()));
    if (!ended) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    out_ += process_->readAllStandardOutput().toStdString();
    return {ended ? process_->exitCode() : -1, out_, process_->readAllStandardError().toStdString()};
}

std::string ProgramHarness::output() const {
    if (process_) out_ += process_->readAllStandardOutput().toStdString();
    return out_;
}

void ProgramHarness::stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    out_ += process_->readAllStandardOutput().toStdString();
}

Result<std::string> ProgramHarness::page_socket_url(std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    HttpClient client;
    while (timer.elapsed() < timeout.count()) {
        auto resp = run(client.send({"GET", "http://127.0.0.1:" + std::to_string(devtools_port_) + "/json", {}, {}}));
        if (resp && resp->status == 200) {
            auto list = parse_json(resp->body);
            if (list && list->is_array()) {
                for (const auto& target : *list) {
                    if (target.value("type", "") == "page" &&
                        target.value("url", "").rfind("tembra://localhost", 0) == 0) {
                        return target.value("webSocketDebuggerUrl", "");
                    }
                }
            }
        }
        spin_for(std::chrono::milliseconds(200));
    }
    return make_error("the page did not appear");
}

Result<json> ProgramHarness::devtools(const std::string& method, const json& params,
                                      std::chrono::milliseconds timeout) {
    auto url = page_socket_url(timeout);
    if (!url) return std::move(url).take_error();
    QWebSocket socket;
    bool connected = false;
    QObject::connect(&socket, &QWebSocket::connected, [&] { connected = true; });
    socket.open(QUrl(QString::fromStdString(*url)));
    if (!spin_until([&] { return connected; }, timeout)) return make_error("no DevTools connection");
    int id = next_id_++;
    std::optional<json> answer;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& text) {
        auto msg = parse_json(text.toStdString());
        if (msg && msg->value("id", -1) == id) answer = *msg;
    });
    json request = {{"id", id}, {"method", method}, {"params", params}};
    socket.sendTextMessage(QString::fromStdString(request.dump()));
    if (!spin_until([&] { return answer.has_value(); }, timeout)) return make_error("no answer to " + method);
    socket.close();
    if (answer->contains("error")) return make_error((*answer)["error"].dump());
    return (*answer)["result"];
}

Result<json> ProgramHarness::eval(const std::string& expression, std::chrono::milliseconds timeout) {
    auto result = devtools("Runtime.evaluate",
                           {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, timeout);
    if (!result) return std::move(result).take_error();
    if (result->contains("exceptionDetails")) return make_error((*result)["exceptionDetails"].dump());
    return (*result)["result"].value("value", json());
}

bool ProgramHarness::wait_page_ready(std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout.count()) {
        auto v = eval("document.readyState === 'complete' && typeof window.__TEMBRA_IPC__ === 'object'",
                      std::chrono::milliseconds(timeout.count() - timer.elapsed()));
        if (v && v->is_boolean() && v->get<bool>()) return true;
        spin_for(std::chrono::milliseconds(200));
    }
    return false;
}

Result<json> ProgramHarness::invoke(const std::string& command, const json& args) {
    std::string expr =
        "window.__TEMBRA_IPC__.invoke(" + json(command).dump() + ", " + args.dump() +
        ").then(function (v) { return {ok: true, value: v}; }, function (e) { return {ok: false, value: e}; })";
    return eval(expr);
}

}  // namespace tembra::testing
