#include "runtime/runtime.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tembra {

QObject* thread_context() {
    thread_local QObject* context = nullptr;
    if (!context) {
        context = new QObject();
        QObject::connect(QThread::currentThread(), &QThread::finished, context, &QObject::deleteLater,
                         Qt::DirectConnection);
    }
    return context;
}

namespace {
// The function of a queued invocation. Qt's event queue orders its posting before its delivery,
// and the slot object's atomic reference count orders its call before its deletion (on whichever
// thread lets it go last), both inside Qt, where ThreadSanitizer cannot see them; so the
// hand-offs are shown to it here. The last write of the posting thread is this object's
// construction inside Qt's slot object, the first thing the target thread does with it is to
// call it, and the deletion follows the end of the call.
struct Delivery {
    std::function<void()> fn;

    explicit Delivery(std::function<void()> f) : fn(std::move(f)) {}
    Delivery(Delivery&& other) noexcept : fn(std::move(other.fn)) { detail::tsan_release(this); }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery() { detail::tsan_acquire(this); }

    void operator()() {
        detail::tsan_acquire(this);
        {
            // The function and what it captured end here, on the target thread, even when Qt
            // lets the slot object go later on the posting thread.
            auto run = std::move(fn);
            fn = nullptr;
            run();
        }
        detail::tsan_release(this);
    }
};
}  // namespace

void post_to(QObject* context, std::function<void()> fn) {
    QMetaObject::invokeMethod(context, Delivery(std::move(fn)), Qt::QueuedConnection);
}

Runtime& Runtime::instance() {
    static Runtime* runtime = new Runtime();
    return *runtime;
}

Runtime::Runtime() {
    thread_ = new QThread();
    thread_->setObjectName("runtime");
    context_ = new QObject();
    context_->moveToThread(thread_);
    thread_->start();
    pool_.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
}

namespace {
// The function (and whatever its lambda captured) lives in this frame until the task ends.
QCoro::Task<> run_owned(std::function<QCoro::Task<>()> make_task) { co_await make_task(); }
}  // namespace

void Runtime::spawn(std::function<QCoro::Task<>()> make_task) {
    post_to(context_, [make_task = std::move(make_task)]() mutable {
        // Dropping the task leaves the coroutine running detached until it ends.
        (void)run_owned(std::move(make_task));
    });
}

void Runtime::shutdown() {
    pool_.waitForDone();
    thread_->quit();
    thread_->wait();
}

// Notify

void Notify::notify_one() {
    std::unique_lock lock(mutex_);
    while (!waiters_.empty()) {
        auto trigger = std::move(waiters_.front().second);
        waiters_.pop_front();
        lock.unlock();
        if (trigger()) return;
        lock.lock();
    }
    permit_ = true;
}

std::uint64_t Notify::arm(std::function<bool()> trigger) {
    std::unique_lock lock(mutex_);
    if (permit_) {
        permit_ = false;
        lock.unlock();
        if (!trigger()) {
            std::lock_guard again(mutex_);
            permit_ = true;
        }
        return 0;
    }
    std::uint64_t id = next_++;
    waiters_.emplace_back(id, std::move(trigger));
    return id;
}

void Notify::disarm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->first == id) {
            waiters_.erase(it);
            return;
        }
    }
}

bool Notify::has_permit() const {
    std::lock_guard lock(mutex_);
    return permit_;
}

// Cancel

void Cancel::cancel() {
    std::vector<std::pair<std::uint64_t, std::function<bool()>>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        waiters.swap(waiters_);
    }
    for (auto& w : waiters) w.second();
}

bool Cancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::uint64_t Cancel::arm(std::function<bool()> trigger) {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
        lock.unlock();
        trigger();
        return 0;
    }
    std::uint64_t id = next_++;
    waiters_.emplace_back(id, std::move(trigger));
    return id;
}

void Cancel::disarm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [id](const auto& w) { return w.first == id; });
}

// Race

Race::Race() : state_(std::make_shared<State>()), context_(thread_context()) { state_->context = context_; }

Race::~Race() {
    for (auto& [source, id] : armed_) source->disarm(id);
    for (auto& c : connections_) QObject::disconnect(c);
    for (auto& forget : forget_) forget();
}

std::function<bool()> Race::trigger(int index) const {
    std::weak_ptr<State> weak = state_;
    return [weak, index]() -> bool {
        auto state = weak.lock();
        if (!state) return false;
        std::coroutine_handle<> waiter;
        QPointer<QObject> context;
        {
            std::lock_guard lock(state->mutex);
            if (state->winner != -1) return false;
            state->winner = index;
            waiter = std::exchange(state->waiter, nullptr);
            context = state->context;
        }
        if (waiter && context) post_to(context, [waiter] { waiter.resume(); });
        return true;
    };
}

void Race::add(Waitable& source, int index) {
    std::uint64_t id = source.arm(trigger(index));
    if (id != 0) armed_.emplace_back(&source, id);
}

void Race::add_timeout(std::chrono::milliseconds timeout, int index) {
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    auto fire = trigger(index);
    QObject::connect(timer_.get(), &QTimer::timeout, [fire] { fire(); });
    timer_->start(timeout);
}

void Race::on_end(std::function<void()> forget) { forget_.push_back(std::move(forget)); }

int Race::winner() const {
    std::lock_guard lock(state_->mutex);
    return state_->winner;
}

bool Race::Awaiter::await_ready() const noexcept { return race->winner() != -1; }

void Race::Awaiter::await_suspend(std::coroutine_handle<> h) noexcept {
    std::unique_lock lock(race->state_->mutex);
    if (race->state_->winner != -1) {
        lock.unlock();
        post_to(race->context_, [h] { h.resume(); });
        return;
    }
    race->state_->waiter = h;
}

int Race::Awaiter::await_resume() const noexcept { return race->winner(); }

}  // namespace tembra
