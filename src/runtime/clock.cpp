#include "runtime/clock.h"

#include "runtime/runtime.h"

namespace tembra {

namespace {

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
    void add_timeout(Race& race, std::chrono::milliseconds timeout, int index) override {
        race.add_timeout(timeout, index);
    }
};

}  // namespace

QCoro::Task<> Clock::sleep(std::chrono::milliseconds pause) {
    Race race;
    add_timeout(race, pause, 0);
    co_await race.wait();
}

const std::shared_ptr<Clock>& real_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

}  // namespace tembra
