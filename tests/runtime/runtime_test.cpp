#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

#include "runtime/job_slots.h"
#include "runtime/ordered_queue.h"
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

// What tasks on the runtime thread noted, in order.
struct Notes {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

QCoro::Task<> take_turn(JobSlots& turns, Notes& notes, std::string name, Notify& go_on) {
    co_await turns.acquire();
    JobSlots::Held held(turns);
    notes.add(name + " runs");
    Race race;
    race.add(go_on, 0);
    co_await race.wait();
    notes.add(name + " ends");
}

QCoro::Task<> raise_flag(std::atomic<bool>* flag) {
    *flag = true;
    co_return;
}

// Returns once the runtime has finished what it was running: its one worker runs one thing at a
// time, so a task spawned now runs after it. A task that gives its slot back as it ends is then
// done with the slots, which the test may destroy.
void settle_runtime() {
    std::atomic<bool> ran = false;
    Runtime::instance().spawn([&ran] { return raise_flag(&ran); });
    ASSERT_TRUE(testing::spin_until([&] { return ran.load(); }));
}

TEST(JobSlots, AtMostTheLimitRunAndWaitingTasksGoInTheOrderTheyAsked) {
    JobSlots turns(2);
    Notes notes;
    Notify a, b, c, d;
    auto& runtime = Runtime::instance();
    runtime.spawn([&] { return take_turn(turns, notes, "a", a); });
    runtime.spawn([&] { return take_turn(turns, notes, "b", b); });
    runtime.spawn([&] { return take_turn(turns, notes, "c", c); });
    runtime.spawn([&] { return take_turn(turns, notes, "d", d); });
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 2; }));
    testing::spin_for(50ms);
    EXPECT_EQ(notes.seen(), (std::vector<std::string>{"a runs", "b runs"}));
    // A slot given back goes to the task that waited longest.
    b.notify_one();
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 4; }));
    EXPECT_EQ(notes.seen()[3], "c runs");
    a.notify_one();
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 6; }));
    EXPECT_EQ(notes.seen()[5], "d runs");
    c.notify_one();
    d.notify_one();
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 8; }));

    // A limit of none still lets one task run at a time.
    JobSlots one(0);
    Notes single;
    Notify first, second;
    runtime.spawn([&] { return take_turn(one, single, "first", first); });
    runtime.spawn([&] { return take_turn(one, single, "second", second); });
    ASSERT_TRUE(testing::spin_until([&] { return single.seen().size() == 1; }));
    testing::spin_for(50ms);
    EXPECT_EQ(single.seen().size(), 1u);
    first.notify_one();
    second.notify_one();
    ASSERT_TRUE(testing::spin_until([&] { return single.seen().size() == 4; }));
    EXPECT_EQ(single.seen(), (std::vector<std::string>{"first runs", "first ends", "second runs", "second ends"}));
    settle_runtime();
}

TEST(JobSlots, TellWhenABacklogHasDrainedAndOnlyThen) {
    JobSlots turns(1);
    std::atomic<int> drained{0};
    turns.on_backlog_drained([&] { ++drained; });
    Notes notes;
    Notify a, b, c;
    auto& runtime = Runtime::instance();
    // One task at a time, none waiting: no backlog.
    runtime.spawn([&] { return take_turn(turns, notes, "a", a); });
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 1; }));
    a.notify_one();
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 2; }));
    testing::spin_for(20ms);
    EXPECT_EQ(drained.load(), 0);

    // b waits for c's slot: told once, when the last of them gives its slot back.
    runtime.spawn([&] { return take_turn(turns, notes, "c", c); });
    runtime.spawn([&] { return take_turn(turns, notes, "b", b); });
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 3; }));
    c.notify_one();
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 5; }));
    EXPECT_EQ(drained.load(), 0) << "b still holds its slot";
    b.notify_one();
    ASSERT_TRUE(testing::spin_until([&] { return drained.load() == 1; }));
    testing::spin_for(20ms);
    EXPECT_EQ(drained.load(), 1);
    settle_runtime();
}

QCoro::Task<> noted_work(Notes* notes, std::string name, Notify* hold) {
    notes->add(name + " starts");
    if (hold) {
        Race race;
        race.add(*hold, 0);
        co_await race.wait();
    }
    notes->add(name + " ends");
}

TEST(OrderedQueue, EachItemStartsAfterTheOneBeforeEndedAndPostingNeverWaits) {
    auto queue = OrderedQueue::create();
    Notes notes;
    Notify hold;
    std::atomic<bool> drained = false;
    Runtime::instance().spawn([&]() -> QCoro::Task<> {
        queue->post([&] { return noted_work(&notes, "first", &hold); });
        queue->post([&] { return noted_work(&notes, "second", nullptr); });
        queue->post([&] { return noted_work(&notes, "third", nullptr); });
        notes.add("posted");
        co_await queue->drained();
        drained = true;
    });
    ASSERT_TRUE(testing::spin_until([&] { return notes.seen().size() == 2; }));
    testing::spin_for(50ms);
    // The first item stalls: the poster went on, nothing behind the item started.
    auto seen = notes.seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"first starts", "posted"}));
    EXPECT_FALSE(drained.load());
    hold.notify_one();
    ASSERT_TRUE(testing::spin_until([&] { return drained.load(); }));
    seen = notes.seen();
    EXPECT_EQ(std::vector<std::string>(seen.end() - 5, seen.end()),
              (std::vector<std::string>{"first ends", "second starts", "second ends", "third starts", "third ends"}));

    // An empty queue is drained at once, and a queue that ran dry starts again on the next post.
    std::atomic<bool> again = false;
    Runtime::instance().spawn([&]() -> QCoro::Task<> {
        co_await queue->drained();
        queue->post([&] { return noted_work(&notes, "fourth", nullptr); });
        co_await queue->drained();
        again = true;
    });
    ASSERT_TRUE(testing::spin_until([&] { return again.load(); }));
    EXPECT_EQ(notes.seen().back(), "fourth ends");
}

}  // namespace
}  // namespace tembra
