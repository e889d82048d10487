#pragma once
// One private CUPS scheduler for the whole test program (libcups remembers its server per
// thread, and the runtime's blocking pool keeps its threads), with queues that each test adds
// and that are removed again after the test.

#include <gtest/gtest.h>
#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_cups.h"

namespace tembra::testing {

class SharedCups : public ::testing::Environment {
public:
    static SharedCups*& instance() {
        static SharedCups* self = nullptr;
        return self;
    }
    void SetUp() override {
        auto started = PrivateCups::start();
        if (!started.ok()) {
            error_ = started.error();
            return;
        }
        cups_ = std::move(started.value());
    }
    void TearDown() override { cups_.reset(); }

    PrivateCups* cups() const { return cups_.get(); }
    const std::string& error() const { return error_; }

private:
    std::unique_ptr<PrivateCups> cups_;
    std::string error_;
};

// Registers the scheduler for the test program; call once from a namespace-scope initializer.
inline bool register_shared_cups() {
    SharedCups::instance() = new SharedCups;
    ::testing::AddGlobalTestEnvironment(SharedCups::instance());
    return true;
}

// Raw queues for one test, each with its capture listener; removed on destruction.
class TestQueues {
public:
    ~TestQueues() {
        if (auto* cups = SharedCups::instance()->cups()) {
            for (const auto& q : queues_) (void)cups->run_tool("lpadmin", {"-x", q->queue});
            for (const auto& q : devices_) (void)cups->run_tool("lpadmin", {"-x", q});
        }
    }
    static PrivateCups& cups() { return *SharedCups::instance()->cups(); }
    static bool available() { return SharedCups::instance()->cups() != nullptr; }

    // Adds a raw queue with the description `info`; the queue name is unique in the program.
    CaptureListener& add(const std::string& info, bool make_default = false) {
        static int counter = 0;
        auto q = std::make_unique<Queue>();
        q->queue = "q" + std::to_string(++counter);
        auto added = cups().add_raw_queue(q->queue, q->printer.device_uri(), {"-D", info});
        EXPECT_TRUE(added.ok()) << added.error();
        if (make_default) {
            auto d = cups().set_default(q->queue);
            EXPECT_TRUE(d.ok()) << d.error();
        }
        queues_.push_back(std::move(q));
        return queues_.back()->printer;
    }

    // Adds a raw queue with the description `info` on another device (a refusing port, say);
    // answers its queue name.
    std::string add_device(const std::string& info, const std::string& device_uri) {
        static int counter = 0;
        std::string queue = "d" + std::to_string(++counter);
        auto added = cups().add_raw_queue(queue, device_uri, {"-D", info});
        EXPECT_TRUE(added.ok()) << added.error();
        devices_.push_back(queue);
        return queue;
    }

    // How many jobs of the queue CUPS still means to print (pending, held, processing, stopped).
    static int active_jobs(const std::string& queue) {
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
        cupsFreeJobs(count, jobs);
        return count;
    }

    // How many jobs of the queue CUPS is printing: their document is wholly with the scheduler.
    static int processing_jobs(const std::string& queue) {
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
        int processing = 0;
        for (int i = 0; i < count; ++i) processing += jobs[i].state == IPP_JSTATE_PROCESSING ? 1 : 0;
        cupsFreeJobs(count, jobs);
        return processing;
    }

    // The queue name of the queue added last.
    const std::string& last_queue() const { return queues_.back()->queue; }

    // The title of the scheduler's most recent job, in any queue and any state.
    static std::optional<std::string> last_job_title() {
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
        std::optional<std::string> title;
        int newest = 0;
        for (int i = 0; i < count; ++i) {
            if (jobs[i].id > newest) {
                newest = jobs[i].id;
                title = jobs[i].title ? jobs[i].title : "";
            }
        }
        cupsFreeJobs(count, jobs);
        return title;
    }

private:
    struct Queue {
        std::string queue;
        CaptureListener printer;
    };
    std::vector<std::unique_ptr<Queue>> queues_;
    std::vector<std::string> devices_;
};

}  // namespace tembra::testing

#define REQUIRE_CUPS()                                      \
    ASSERT_TRUE(::tembra::testing::TestQueues::available()) \
        << "private CUPS scheduler: " << ::tembra::testing::SharedCups::instance()->error()
