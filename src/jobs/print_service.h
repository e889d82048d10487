#pragma once
// The print service: the owner that wires the print pipeline together for the run. It holds the
// job pipeline's parts (handed to each job task), the connection status and the views that show
// it, and the listener supervisor that keeps the realtime listener in step with the session and
// the selected organization.

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_service.h"
#include "common/app_handle.h"
#include "jobs/job_pipeline.h"
#include "jobs/listener_supervisor.h"
#include "jobs/quit_gate.h"
#include "jobs/render_broker.h"
#include "realtime/connection_status.h"
#include "realtime/listener.h"

namespace tembra {

// The names of the five print events: "print.receipt", "print.ticket", "print.bill",
// "print.label", "print.reprint" (whole texts, byte for byte).
bool is_print_event(std::string_view name);

class PrintService {
public:
    // The connection status is logged and told to the page (`connectionStatusChanged`) at each
    // change; the tray adds itself as a view (`connect_tray_refresh`).
    PrintService(AppHandle app, std::shared_ptr<AuthService> auth, PrintServiceOptions options = {});

    AuthService& auth() const { return *pipeline_->auth; }
    const PrintServiceOptions& options() const { return pipeline_->options; }
    // The parts every job task is handed.
    const std::shared_ptr<const JobPipeline>& pipeline() const { return pipeline_; }
    // The render requests, which the page's commands answer.
    RenderBroker& renders() const { return *pipeline_->renders; }
    // The realtime connection's status and the observers and views that show it.
    const std::shared_ptr<ConnectionStatusHolder>& status() const { return status_; }
    ConnectionStatus connection_status() const { return status_->get(); }

    // (Re)starts the listener for the signed-in user, or stops it (`ListenerSupervisor`).
    QCoro::Task<> restart_listener() { return listener_->restart(); }
    // Wakes the running listener for an immediate reconnection.
    void request_reconnect() { listener_->request_reconnect(); }

    // The program is quitting: no ticket goes to CUPS any more (`QuitGate::quit`).
    QCoro::Task<> quit(std::chrono::milliseconds grace = kQuitGrace) { return pipeline_->quit->quit(grace); }
    bool closing() const { return pipeline_->quit->closing(); }
    // The quit did not come after all: tickets go to CUPS again.
    void reopen() { pipeline_->quit->reopen(); }

private:
    const std::shared_ptr<const JobPipeline> pipeline_;
    const std::shared_ptr<ConnectionStatusHolder> status_;
    const std::shared_ptr<ListenerSupervisor> listener_;
};

// Setup's constructor of the service.
std::shared_ptr<PrintService> make_print_service(AppHandle app, std::shared_ptr<AuthService> auth,
                                                 PrintServiceOptions options = {});

// Runs `quit` on the runtime thread and blocks the calling thread (the main thread, as the
// program ends) until it is done, `grace` and a little more at most.
void quit_print_service(const std::shared_ptr<PrintService>& print, std::chrono::milliseconds grace = kQuitGrace);

// Registers the service's `restart_listener` as the account service's restart hook; the hook
// keeps no reference that would keep the print service alive.
void connect_restart_hook(const std::shared_ptr<PrintService>& print);

// The start-up task: one `restart_listener`, whose outcome is not inspected.
QCoro::Task<> startup_task(std::shared_ptr<PrintService> print);

// The print pipeline's side of the realtime listener: the token, the status, the print events.
class PrintRealtimeHandler : public RealtimeHandler {
public:
    PrintRealtimeHandler(std::shared_ptr<const JobPipeline> pipeline, std::shared_ptr<ConnectionStatusHolder> status)
        : pipeline_(std::move(pipeline)),
          status_(std::move(status)) {}
    std::optional<std::string> bearer_token() override;
    void on_status_change(ConnectionStatus status) override;
    void on_user_event(UserEvent event) override;

private:
    const std::shared_ptr<const JobPipeline> pipeline_;
    const std::shared_ptr<ConnectionStatusHolder> status_;
};

}  // namespace tembra
