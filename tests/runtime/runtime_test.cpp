#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <thread>

#include "runtime/runtime.h"
#include "support/test_support.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;

TEST(Notify, KeepsOnePermitForSeveralNotifies) {
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    notify.notify_one();
    int wakes = 0;
    auto task = [&]() -> QCoro::Task<> {
        for (int i = 0; i < 2; ++i) {
            Race race;
            race.add(notify, 0);
            race.add_timeout(50ms, 1);
            if (co_await race.wait() == 0) ++wakes;
        }
    };
    testing::run(task());
    EXPECT_EQ(wakes, 1);
}

TEST(Notify, ANotifyThatLosesItsRaceIsKeptForTheNextWait) {
    Notify notify;
    auto task = [&]() -> QCoro::Task<int> {
        Race race;
        race.add(notify, 0);
        race.add_timeout(1ms, 1);
        int first = co_await race.wait();
        // The race is over but still armed until it is destroyed: this notify finds it taken.
        notify.notify_one();
        co_return first;
    };
    EXPECT_EQ(testing::run(task()), 1);
    EXPECT_TRUE(notify.has_permit());
}

TEST(Race, WakesFromAnotherThreadOnTheAwaitingThread) {
    Cancel cancel;
    auto waiting_thread = QThread::currentThread();
    QThread* resumed_on = nullptr;
    auto task = [&]() -> QCoro::Task<int> {
        Race race;
        race.add(cancel, 7);
        race.add_timeout(5s, 1);
        int w = co_await race.wait();
        resumed_on = QThread::currentThread();
        co_return w;
    };
    std::thread other([&] {
        std::this_thread::sleep_for(20ms);
        cancel.cancel();
    });
    EXPECT_EQ(testing::run(task()), 7);
    other.join();
    EXPECT_EQ(resumed_on, waiting_thread);
    // A cancelled flag is seen by every later race at once.
    auto again = [&]() -> QCoro::Task<int> {
        Race race;
        race.add(cancel, 3);
        co_return co_await race.wait();
    };
    EXPECT_EQ(testing::run(again()), 3);
}

TEST(OneShot, DeliversOnceAndRefusesLateValues) {
    OneShot<std::string> channel;
    auto task = [&]() -> QCoro::Task<std::optional<std::string>> {
        Race race;
        race.add(channel, 0);
        race.add_timeout(5s, 1);
        if (co_await race.wait() != 0) co_return std::nullopt;
        co_return channel.take();
    };
    std::thread sender([&] { channel.send("raster"); });
    EXPECT_EQ(testing::run(task()), std::optional<std::string>("raster"));
    sender.join();
    channel.close();
    EXPECT_FALSE(channel.send("late"));
}

TEST(Runtime, SpawnsOnTheRuntimeThreadAndAwaitsTheBlockingPool) {
    std::atomic<bool> done = false;
    std::atomic<bool> on_runtime = false;
    std::atomic<int> result = 0;
    Runtime::instance().spawn([&]() -> QCoro::Task<> {
        on_runtime = QThread::currentThread() == Runtime::instance().thread();
        result = co_await await_future(Runtime::instance().run_blocking([] { return 41 + 1; }));
        done = true;
    });
    ASSERT_TRUE(testing::spin_until([&] { return done.load(); }));
    EXPECT_TRUE(on_runtime);
    EXPECT_EQ(result, 42);
}

}  // namespace
}  // namespace tembra
