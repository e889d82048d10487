// The order in which tickets are handed to CUPS, on a clock the test moves: a ticket waits for
// the earlier jobs of its printer, and never longer than the limit.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "jobs/hand_over.h"
#include "runtime/runtime.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;

// Waits for the turn of `place` on the runtime thread; `done` turns true once it is given.
std::shared_ptr<std::atomic<bool>> wait_turn(std::shared_ptr<HandOverOrder> order, std::uint64_t place,
                                             std::shared_ptr<Clock> clock) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Runtime::instance().spawn([order, place, clock, done]() -> QCoro::Task<> {
        co_await order->wait_turn(place, "Kitchen", kHandOverWait, clock);
        *done = true;
    });
    return done;
}

struct HandOver : ::testing::Test {
    std::shared_ptr<HandOverOrder> order = std::make_shared<HandOverOrder>();
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
};

TEST_F(HandOver, ATicketWaitsForAnEarlierOneOfItsPrinterUntilItIsHanded) {
    const auto first = order->arrive();
    const auto second = order->arrive();
    order->resolved(first, {"Kitchen"});
    order->resolved(second, {"Kitchen"});
    auto done = wait_turn(order, second, clock);
    ASSERT_TRUE(clock->wait_for_waiting());
    clock->advance(kHandOverWait - 1ms);
    EXPECT_FALSE(testing::spin_until([&] { return done->load(); }, 100ms)) << "the earlier ticket is not handed yet";
    order->handed(first, "Kitchen");
    EXPECT_TRUE(testing::spin_until([&] { return done->load(); }));
}

TEST_F(HandOver, ATicketWaitsNoLongerThanTheLimit) {
    const auto first = order->arrive();  // still finding its printers
    const auto second = order->arrive();
    order->resolved(second, {"Kitchen"});
    auto done = wait_turn(order, second, clock);
    ASSERT_TRUE(clock->wait_for_waiting());
    clock->advance(kHandOverWait - 1ms);
    EXPECT_FALSE(testing::spin_until([&] { return done->load(); }, 100ms));
    clock->advance(1ms);
    EXPECT_TRUE(testing::spin_until([&] { return done->load(); }));
    order->leave(first);
}

}  // namespace
}  // namespace tembra
