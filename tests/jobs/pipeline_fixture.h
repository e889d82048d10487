#pragma once
// The pieces the print pipeline tests share: a shell that stands in for the web UI (it records
// every event and answers render requests through the submit_render_result command from a
// thread of its own, as the page would), and a print service over a temporary data folder, the
// fake service and an in-memory credential store.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_service.h"
#include "auth/organizations.h"
#include "auth/storage.h"
#include "commands/print_commands.h"
#include "commands/registry.h"
#include "common/encoding.h"
#include "common/services.h"
#include "common/shell.h"
#include "fake_service/fake_printer_api.h"
#include "fake_service/fake_realtime.h"
#include "fake_service/fake_service.h"
#include "jobs/print_service.h"
#include "support/test_support.h"

namespace tembra::testing {

// The credential store's one secret, kept by the test so that a new service (a new run of the
// program) finds the same key.
struct MemorySecret {
    std::mutex mutex;
    std::optional<std::string> value;
};

class MemorySecretStore : public SecretStore {
public:
    explicit MemorySecretStore(std::shared_ptr<MemorySecret> secret) : secret_(std::move(secret)) {}
    Result<std::optional<std::string>> get() override {
        std::lock_guard lock(secret_->mutex);
        return secret_->value;
    }
    Result<void> set(const std::string& value) override {
        std::lock_guard lock(secret_->mutex);
        secret_->value = value;
        return success();
    }

private:
    std::shared_ptr<MemorySecret> secret_;
};

struct UiEvent {
    std::string name;
    json payload;
};

// The web UI as the pipeline sees it. `answer` turns a printRender payload into the `result`
// argument of submit_render_result (none: the page stays silent).
class TestRenderer : public Shell {
public:
    using Answer = std::function<std::optional<json>(const json& request)>;

    ~TestRenderer() override { join(); }

    void attach(const CommandRegistry* registry, Services* state) {
        std::lock_guard lock(mutex_);
        registry_ = registry;
        state_ = state;
    }
    void set_answer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    void emit_event(const std::string& event, const json& payload) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            events_.push_back({event, payload});
            if (event == "printRender") answer = answer_;
        }
        if (!answer) return;
        auto result = answer(payload);
        if (!result) return;
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, result = std::move(*result)] { (void)submit(result); });
    }
    void show_main_window() override {}
    Result<void> open_url(const std::string&) override { return success(); }
    void exit(int) override {}

    // Calls submit_render_result as the page would; answers the command's answer.
    CommandAnswer submit(const json& result) {
        const CommandRegistry* registry;
        Services* state;
        {
            std::lock_guard lock(mutex_);
            registry = registry_;
            state = state_;
        }
        std::optional<CommandAnswer> out;
        json args = json::object();
        args["result"] = result;
        dispatch_call(*registry, Call("submit_render_result", args, AppHandle{this, state}),
                      [&out](CommandAnswer a) { out = std::move(a); });
        std::lock_guard lock(mutex_);
        submitted_.push_back(out ? *out : CommandAnswer(make_error("no answer")));
        return out ? *out : CommandAnswer(make_error("no answer"));
    }

    std::vector<UiEvent> events(const std::string& name = "") const {
        std::lock_guard lock(mutex_);
        std::vector<UiEvent> out;
        for (const auto& e : events_) {
            if (name.empty() || e.name == name) out.push_back(e);
        }
        return out;
    }
    std::vector<CommandAnswer> submitted() const {
        std::lock_guard lock(mutex_);
        return submitted_;
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

private:
    mutable std::mutex mutex_;
    const CommandRegistry* registry_ = nullptr;
    Services* state_ = nullptr;
    Answer answer_;
    std::vector<UiEvent> events_;
    std::vector<CommandAnswer> submitted_;
    std::vector<std::thread> threads_;
};

// A raster answer for `request` (a printRender payload).
inline json raster_answer(const json& request, const std::string& bytes, std::uint64_t width, std::uint64_t height) {
    json r = json::object();
    r["jobId"] = request.at("jobId");
    r["bitmapBase64"] = base64_encode(bytes);
    r["width"] = width;
    r["height"] = height;
    return r;
}
inline json failed_answer(const json& request, const std::string& error) {
    json r = json::object();
    r["jobId"] = request.at("jobId");
    r["error"] = error;
    return r;
}

// A 576-dot raster of `rows` rows with a pattern that differs per row.
inline std::string raster_rows(std::uint64_t rows) {
    std::string out(rows * 72, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 31 + i / 72) & 0xFF);
    return out;
}

inline PrintServiceOptions quick_options() {
    PrintServiceOptions o;
    o.render_timeout = std::chrono::milliseconds(2000);
    o.report_timeout = std::chrono::milliseconds(2000);
    o.listener_timing.connect_timeout = std::chrono::milliseconds(2000);
    o.listener_timing.idle_timeout = std::chrono::milliseconds(20000);
    o.listener_timing.backoff_unit = std::chrono::milliseconds(50);
    o.listener_timing.backoff_cap = std::chrono::milliseconds(200);
    return o;
}

class PipelineFixture : public ::testing::Test {
public:
    void SetUp() override { make(service.base_url()); }

    void TearDown() override {
        if (print) {
            // Stops the listener: nobody is signed in any more.
            auth->set_signed_out();
            run(print->restart_listener());
            // The aborted listener resumes on the runtime thread and ends there; let that happen
            // before the renderer (the shell of this service) goes away.
            std::atomic<bool> flushed = false;
            post_to(Runtime::instance().context(), [&flushed] { flushed = true; });
            spin_until([&] { return flushed.load(); });
        }
        renderer.join();
    }

    void make(std::optional<std::string> api_url, PrintServiceOptions options = quick_options()) {
        auto client = build_account_client();
        ASSERT_TRUE(client.ok());
        std::optional<std::string> auth_url;
        if (api_url) auth_url = *api_url + "/api/auth";
        auth = make_auth_service(tmp.path() / "data", api_url, auth_url, *client,
                                 std::make_unique<MemorySecretStore>(secret));
        state = std::make_unique<Services>();
        state->auth = auth;
        print = make_print_service(AppHandle{&renderer, state.get()}, auth, options);
        state->print = print;
        connect_restart_hook(print);
        registry = std::make_unique<CommandRegistry>();
        register_print_commands(*registry);
        renderer.attach(registry.get(), state.get());
        // The test renderer listens from the start, as the page does once it has said so.
        print->set_renderer_ready();
    }

    void sign_in(const std::string& token = "tok-ada") {
        auth->set_signed_in(StoredSession{token, UserInfo{"u1", "Ada", "ada@example.test"}});
    }
    void select(const std::string& id) {
        auto stored = persist_selected_organization(*auth, OrganizationInfo{id, "Shop " + id, "shop-" + id});
        ASSERT_TRUE(stored.ok()) << stored.error();
    }
    std::string device_id() { return get_or_create_device_id(auth->app_data_dir()); }

    // Runs a command as the page would and waits for its answer.
    CommandAnswer command(const std::string& name, json args = json::object()) {
        std::shared_ptr<std::optional<CommandAnswer>> out = std::make_shared<std::optional<CommandAnswer>>();
        std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
        dispatch_call(*registry, Call(name, std::move(args), AppHandle{&renderer, state.get()}),
                      [out, m](CommandAnswer a) {
                          std::lock_guard lock(*m);
                          *out = std::move(a);
                      });
        spin_until(
            [&] {
                std::lock_guard lock(*m);
                return out->has_value();
            },
            std::chrono::seconds(60));
        std::lock_guard lock(*m);
        if (!out->has_value()) return make_error("<no answer>");
        return **out;
    }

    TempDir tmp;
    std::shared_ptr<MemorySecret> secret = std::make_shared<MemorySecret>();
    FakeTembraService service;
    FakeRealtime realtime{service};
    FakePrinterApi printer_api{service};
    TestRenderer renderer;
    std::unique_ptr<Services> state;
    std::unique_ptr<CommandRegistry> registry;
    std::shared_ptr<AuthService> auth;
    std::shared_ptr<PrintService> print;
};

}  // namespace tembra::testing
