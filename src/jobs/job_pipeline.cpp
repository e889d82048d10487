#include "jobs/job_pipeline.h"

#include "common/shell.h"
#include "runtime/free_memory.h"

namespace tembra {

std::shared_ptr<const JobPipeline> make_job_pipeline(AppHandle app, std::shared_ptr<AuthService> auth,
                                                     PrintServiceOptions options) {
    auto pipeline = std::make_shared<JobPipeline>();
    pipeline->app = app;
    pipeline->report_client = service_client(options.report_timeout);
    // The follower and the listener count on the service's time unless given a clock of their own.
    if (options.follow.clock == real_clock()) options.follow.clock = options.clock;
    if (options.listener_timing.clock == real_clock()) options.listener_timing.clock = options.clock;
    pipeline->job_slots = std::make_shared<JobSlots>(options.max_concurrent_jobs);
    // A backlog of jobs leaves its payloads, rasters and answers freed but kept in the heaps;
    // once it has drained, the process gives that memory back.
    pipeline->job_slots->on_backlog_drained(release_free_memory);
    pipeline->seen_events = std::make_shared<SeenEventIds>();
    pipeline->follower = std::make_shared<CupsJobFollower>(options.follow);
    pipeline->hand_over = std::make_shared<HandOverOrder>();
    pipeline->journal = std::make_shared<JobJournal>(auth->app_data_dir() / kJournalFileName, options.journal_jobs);
    pipeline->renders = std::make_shared<RenderBroker>([app](const json& request) {
        if (app.shell) app.shell->emit_event("printRender", request);
    });
    pipeline->quit = std::make_shared<QuitGate>(pipeline->journal);
    pipeline->auth = std::move(auth);
    pipeline->options = std::move(options);
    return pipeline;
}

}  // namespace tembra
