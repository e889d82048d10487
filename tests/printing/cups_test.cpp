// Listing, look-ups, the get_printers command and raw jobs against a real CUPS scheduler
// private to each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "commands/printing_commands.h"
#include "runtime/runtime.h"
#include "printing/local_printers.h"
#include "printing/raster.h"
#include "private_cups.h"
#include "support/test_support.h"

namespace tembra {
namespace {

namespace fs = std::filesystem;
using testing::CaptureListener;
using testing::PrivateCups;
using namespace std::chrono_literals;

// Runs `fn` on a thread of the runtime's blocking pool, as the program's tasks do, and waits for
// its result. (QFuture::waitForFinished may run a task that has not started yet on the waiting
// thread itself, which would hide what a pool thread sees.)
template <class F>
auto on_blocking_pool(F fn) {
    auto promise = std::make_shared<std::promise<decltype(fn())>>();
    auto result = promise->get_future();
    Runtime::instance().run_blocking([promise, fn] { promise->set_value(fn()); });
    return result.get();
}

class CupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = PrivateCups::start();
        ASSERT_TRUE(started.ok()) << "private CUPS scheduler: " << started.error();
        cups = std::move(started.value());
        ASSERT_TRUE(kitchen_printer.listening());
        ASSERT_TRUE(bar_printer.listening());
    }

    // Two queues: "bar" (the default, shared) and "kitchen" (not shared, with a description to
    // trim and a location).
    void add_two_queues() {
        auto kitchen = cups->add_raw_queue("kitchen", kitchen_printer.device_uri(),
                                           {"-D", "  Kitchen\t", "-L", "Back room", "-o", "printer-is-shared=false"});
        ASSERT_TRUE(kitchen.ok()) << kitchen.error();
        auto bar = cups->add_raw_queue("bar", bar_printer.device_uri(), {"-D", "Bar", "-o", "printer-is-shared=true"});
        ASSERT_TRUE(bar.ok()) << bar.error();
        auto made_default = cups->set_default("bar");
        ASSERT_TRUE(made_default.ok()) << made_default.error();
    }

    std::string expected_record(const std::string& name, const std::string& queue, const std::string& device,
                                const std::string& location, bool is_default, bool shared, const std::string& state,
                                const std::string& reasons) {
        auto flag = [](bool b) { return b ? "true" : "false"; };
        return R"({"name":")" + name + R"(","systemName":")" + queue +
               R"(","driverName":"Local Raw Printer","uri":"ipp://localhost/printers/)" + queue + R"(","portName":")" +
               device + R"(","processor":"","dataType":"","description":"","location":")" + location +
               R"(","isDefault":)" + flag(is_default) + R"(,"isShared":)" + flag(shared) + R"(,"state":")" + state +
               R"(","stateReasons":)" + reasons + "}";
    }

    // The answer of get_printers as the window gets it: the call returns at once and the answer
    // comes later from the runtime.
    struct PendingAnswer {
        std::mutex mutex;
        std::optional<CommandAnswer> answer;
        std::optional<CommandAnswer> get() {
            std::lock_guard lock(mutex);
            return answer;
        }
    };
    std::shared_ptr<PendingAnswer> call_get_printers(std::chrono::milliseconds cups_limit) {
        CommandRegistry registry;
        register_printing_commands(registry, cups_limit);
        auto pending = std::make_shared<PendingAnswer>();
        bool handled =
            registry.invoke_handler(Call("get_printers", json::object(), AppHandle{}), [pending](CommandAnswer a) {
                std::lock_guard lock(pending->mutex);
                pending->answer = std::move(a);
            });
        EXPECT_TRUE(handled);
        return pending;
    }
    static std::string text_of(const std::shared_ptr<PendingAnswer>& pending) {
        testing::spin_until([&] { return pending->get().has_value(); }, 60s);
        auto answer = pending->get();
        if (!answer) return "(no answer)";
        if (!answer->ok()) return "(rejected) " + answer->error();
        return answer->value();
    }
    std::string get_printers_answer(std::chrono::milliseconds cups_limit = kCupsAnswerLimit) {
        return text_of(call_get_printers(cups_limit));
    }

    CaptureListener kitchen_printer;
    CaptureListener bar_printer;
    std::unique_ptr<PrivateCups> cups;
};

TEST_F(CupsTest, NoQueues) {
    // A scheduler that answers with no destinations is not an unreachable one.
    auto fetched = fetch_local_printers(kCupsAnswerLimit);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_TRUE(fetched->empty());
    EXPECT_TRUE(list_local_printers().empty());
    EXPECT_FALSE(find_default_printer());
    EXPECT_FALSE(find_printer_by_name(""));
    EXPECT_FALSE(find_default_printer_name());
    EXPECT_EQ(get_printers_answer(), "[]");
}

TEST_F(CupsTest, ListsQueuesWithTheirAttributesAndTheDefault) {
    add_two_queues();
    const std::string bar =
        expected_record("Bar", "bar", bar_printer.device_uri(), "", true, true, "idle", R"(["none"])");
    const std::string kitchen = expected_record("Kitchen", "kitchen", kitchen_printer.device_uri(), "Back room", false,
                                                false, "idle", R"(["none"])");
    EXPECT_EQ(get_printers_answer(), "[" + bar + "," + kitchen + "]");

    auto found_default = find_default_printer();
    ASSERT_TRUE(found_default);
    EXPECT_EQ(found_default->system_name, "bar");
    EXPECT_EQ(find_default_printer_name(), std::optional<std::string>("Bar"));
    EXPECT_EQ(find_printer_by_name("Kitchen")->system_name, "kitchen");
    EXPECT_EQ(find_printer_by_name("kitchen")->system_name, "kitchen");
    EXPECT_FALSE(find_printer_by_name("KITCHEN"));

    // A stopped queue reads as paused, and nothing is cached between calls.
    ASSERT_TRUE(cups->run_tool("cupsdisable", {"kitchen"}).ok());
    auto paused = find_printer_by_name("Kitchen");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, PrinterState::Paused);
    EXPECT_EQ(paused->state_reasons, std::vector<std::string>{"paused"});

    // The blocking pool sees the same scheduler.
    auto listed = on_blocking_pool([] { return list_local_printers(); });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].state, PrinterState::Paused);
}

TEST_F(CupsTest, RasterJobArrivesByteForByteAndLeavesNoFile) {
    add_two_queues();
    testing::TempDir tmp;
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    testing::LogCapture logs;

    RasterBitmap bitmap{std::string(), 576, 300};
    bitmap.data.resize(72 * 300);
    for (std::size_t i = 0; i < bitmap.data.size(); ++i) bitmap.data[i] = static_cast<char>(i % 251);

    auto printed = print_raster_job("kitchen", bitmap, "Tembra receipt");
    ASSERT_TRUE(printed.ok()) << printed.error() << "\n" << cups->error_log();
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    auto bytes = kitchen_printer.next_job(60s);
    ASSERT_TRUE(bytes) << "no job reached the printer\n" << cups->error_log();
    EXPECT_EQ(bytes->size(), 21633u);
    EXPECT_EQ(*bytes, encode_escpos(bitmap));
    EXPECT_EQ(bar_printer.pending(), 0u);
    auto created = logs.messages(LogLevel::Debug, "::jobs");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].rfind("[print-jobs] Created print job ", 0), 0u) << created[0];

    // Through the blocking pool, to the default printer's queue, as job handling does it.
    // A pool thread that listed the printers of the previous test's scheduler must not keep
    // talking to that one.
    auto found = find_default_printer();
    ASSERT_TRUE(found);
    auto pooled = on_blocking_pool(
        [queue = found->system_name, bitmap] { return print_raster_job(queue, bitmap, "Tembra ticket"); });
    ASSERT_TRUE(pooled.ok()) << pooled.error() << "\n" << cups->error_log();
    auto bar_bytes = bar_printer.next_job(60s);
    ASSERT_TRUE(bar_bytes) << cups->error_log();
    EXPECT_EQ(*bar_bytes, encode_escpos(bitmap));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(CupsTest, FailuresLeaveNoFile) {
    add_two_queues();
    testing::TempDir tmp;
    testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    RasterBitmap bitmap{std::string(720, '\x0F'), 576, 10};

    auto missing = print_raster_job("Missing", bitmap, "Tembra receipt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Printer not found: Missing");

    // A queue CUPS does not know refuses the job.
    auto refused = submit_print_file("no_such_queue", "bytes", "Tembra receipt",
                                     {{"document-format", "application/vnd.cups-raw"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("cupsPrintFile: ", 0), 0u) << refused.error();
    EXPECT_GT(refused.error().size(), std::string("cupsPrintFile: ").size()) << "CUPS's own words follow";
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    // With the scheduler gone there are no destinations and no job.
    cups->stop();
    EXPECT_TRUE(list_local_printers().empty());
    EXPECT_FALSE(find_default_printer());
    EXPECT_EQ(get_printers_answer(), "[]");
    auto down = submit_print_file("kitchen", "bytes", "Tembra receipt", {});
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error(), kCupsUnreachable);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A scheduler that is halted (SIGSTOP: it takes the connection and never answers) or gone is
// told from one without printers, within the limit the caller gives.
TEST_F(CupsTest, ASchedulerThatDoesNotAnswerIsReportedAsUnreachable) {
    constexpr auto kShortLimit = 300ms;
    add_two_queues();
    auto expect_unreachable = [&](const char* state) {
        SCOPED_TRACE(state);
        auto fetched = fetch_local_printers(kShortLimit);
        ASSERT_FALSE(fetched.ok());
        EXPECT_EQ(fetched.error(), kCupsUnreachable);
        // From the blocking pool, where the program lists, too.
        auto pooled = on_blocking_pool([kShortLimit] { return fetch_local_printers(kShortLimit); });
        ASSERT_FALSE(pooled.ok());
        EXPECT_EQ(pooled.error(), kCupsUnreachable);
        // The window's list answers, empty.
        EXPECT_EQ(get_printers_answer(kShortLimit), "[]");
    };
    cups->freeze();
    expect_unreachable("halted");
    // Once the scheduler runs again, so does the list.
    cups->thaw();
    auto again = fetch_local_printers(kCupsAnswerLimit);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->size(), 2u);
    cups->stop();
    expect_unreachable("gone");
}

// get_printers never holds the caller (the window's thread) while it waits for CUPS: the call
// returns, the answer comes once the scheduler answers.
TEST_F(CupsTest, GetPrintersLeavesTheCallerFreeWhileTheSchedulerIsHalted) {
    add_two_queues();
    cups->freeze();
    auto pending = call_get_printers(60s);
    EXPECT_FALSE(pending->get().has_value());
    cups->thaw();
    const std::string answer = text_of(pending);
    EXPECT_EQ(answer.rfind(R"([{"name":"Bar","systemName":"bar")", 0), 0u) << answer;
}

}  // namespace
}  // namespace tembra
