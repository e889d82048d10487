#pragma once
// The asynchronous runtime: one worker thread with its own Qt event loop that runs every
// asynchronous task as a QCoro coroutine, a blocking pool for calls that block (CUPS, the
// credential store), and the few waiting primitives the tasks need.
//
// Waits are races: a `Race` resumes its awaiting coroutine once, with the index of the first
// source that fired (a `Notify`, a `Cancel`, a `OneShot`, a Qt signal or a timeout). Sources may
// fire from any thread; the coroutine always resumes on the thread that created the race.

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "common/result.h"

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

namespace tembra {

// A QObject that lives in the calling thread, created on first use; used as the context of
// queued invocations that must run on that thread.
QObject* thread_context();

// Runs `fn` on the thread of `context` through its event loop.
void post_to(QObject* context, std::function<void()> fn);

// Something a race can wait for. `arm` registers a trigger that the source calls once when it
// fires; the trigger answers whether it was taken (false when its race had already ended, so
// the source keeps what it would have handed over). `disarm` forgets a trigger.
class Waitable {
public:
    virtual ~Waitable() = default;
    virtual std::uint64_t arm(std::function<bool()> trigger) = 0;
    virtual void disarm(std::uint64_t id) = 0;
};

// A wake-up notification: a notify wakes one waiter, or, when nobody waits, leaves one stored
// permit (several notifies leave one) that the next wait takes at once.
class Notify : public Waitable {
public:
    void notify_one();
    std::uint64_t arm(std::function<bool()> trigger) override;
    void disarm(std::uint64_t id) override;
    bool has_permit() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, std::function<bool()>>> waiters_;
    std::uint64_t next_ = 1;
    bool permit_ = false;
};

// A cancellation flag: once cancelled, every armed and every later race sees it at once.
class Cancel : public Waitable {
public:
    void cancel();
    bool cancelled() const;
    std::uint64_t arm(std::function<bool()> trigger) override;
    void disarm(std::uint64_t id) override;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::function<bool()>>> waiters_;
    std::uint64_t next_ = 1;
    bool cancelled_ = false;
};

// A one-shot channel: one value sent once, from any thread, received by one waiter.
template <class T>
class OneShot : public Waitable {
public:
    // Sends the value; false when a value was already sent or the channel was closed.
    bool send(T value) {
        std::function<bool()> waiter;
        {
            std::lock_guard lock(mutex_);
            if (value_ || closed_) return false;
            value_ = std::move(value);
            waiter = std::exchange(waiter_, nullptr);
        }
        if (waiter) waiter();
        return true;
    }
    // Takes the value if one arrived.
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }
    // Refuses every later send.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    std::uint64_t arm(std::function<bool()> trigger) override {
        std::unique_lock lock(mutex_);
        if (value_) {
            lock.unlock();
            trigger();
            return 0;
        }
        waiter_ = std::move(trigger);
        return 1;
    }
    void disarm(std::uint64_t) override {
        std::lock_guard lock(mutex_);
        waiter_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    std::function<bool()> waiter_;
    bool closed_ = false;
};

namespace detail {
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif
// Hand-offs that Qt orders through its own futex-based mutexes, which ThreadSanitizer cannot see
// in an uninstrumented Qt: the sender releases the object it hands over once it is complete, the
// receiver acquires it before touching it. No code at all outside a ThreadSanitizer build.
inline void tsan_release([[maybe_unused]] void* handed_over) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(handed_over);
#endif
}
inline void tsan_acquire([[maybe_unused]] void* handed_over) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(handed_over);
#endif
}

// What a call on the blocking pool hands back: its value or its exception, under a std::mutex.
template <class T>
struct BlockingState {
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
    // Fires once the answer is in.
    OneShot<int> done;
};

template <class T, class F>
class BlockingTask final : public QRunnable {
public:
    BlockingTask(F fn, std::shared_ptr<BlockingState<T>> state) : fn_(std::move(fn)), state_(std::move(state)) {
        setAutoDelete(true);
    }
    void run() override {
        tsan_acquire(this);
        std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                fn_();
                value.emplace();
            } else {
                value.emplace(fn_());
            }
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            state_->error = error;
            state_->finished = true;
        }
        state_->finished_changed.notify_all();
        state_->done.send(0);
    }

private:
    F fn_;
    std::shared_ptr<BlockingState<T>> state_;
};
}  // namespace detail

// The answer of a call on the blocking pool; an exception the call threw is thrown again by
// whoever reads the answer.
template <class T>
class Blocking {
public:
    explicit Blocking(std::shared_ptr<detail::BlockingState<T>> state) : state_(std::move(state)) {}

    // Blocks the calling thread until the call has ended.
    void waitForFinished() const {
        std::unique_lock lock(state_->mutex);
        state_->finished_changed.wait(lock, [this] { return state_->finished; });
    }
    // Blocks until the call has ended and answers a copy of its value.
    T result() const {
        waitForFinished();
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return *state_->value;
    }
    // The value of an ended call, moved out (for the one awaiting coroutine).
    T take() {
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }
    OneShot<int>& done() { return state_->done; }

private:
    std::shared_ptr<detail::BlockingState<T>> state_;
};

class Runtime {
public:
    // The process-wide runtime; started on first use.
    static Runtime& instance();

    QThread* thread() const { return thread_; }
    QObject* context() const { return context_; }
    QThreadPool* blocking_pool() { return &pool_; }

    // Starts `make_task()` on the runtime thread; the task runs detached until it ends.
    void spawn(std::function<QCoro::Task<>()> make_task);

    // Runs `fn` on the blocking pool; await the answer from a coroutine (`await_future`), or
    // wait for it on a thread without a coroutine (`Blocking::result`).
    template <class F>
    auto run_blocking(F fn) {
        using R = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::BlockingState<R>>();
        auto* task = new detail::BlockingTask<R, F>(std::move(fn), state);
        // Everything the task holds was written above; the pool thread sees it from run() on.
        detail::tsan_release(task);
        pool_.start(task);
        return Blocking<R>(std::move(state));
    }

    // Runs `fn`, which answers a Result, on the blocking pool; an exception that escapes it
    // becomes the error "task panicked: {what}".
    template <class F>
    auto run_blocking_result(F fn) {
        using R = std::invoke_result_t<F&>;
        return run_blocking([fn = std::move(fn)]() mutable -> R {
            try {
                return fn();
            } catch (const std::exception& e) {
                return make_error(std::string("task panicked: ") + e.what());
            } catch (...) {
                return make_error("task panicked");
            }
        });
    }

    // Stops the runtime thread (for orderly shutdown in tests).
    void shutdown();

private:
    Runtime();
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
    QThreadPool pool_;
};

// One wait for the first of several sources. Create it, add the sources with their indices,
// then `co_await race.wait()` once. Destroying the race disarms every source.
class Race {
public:
    Race();
    ~Race();
    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;

    void add(Waitable& source, int index);
    void add_timeout(std::chrono::milliseconds timeout, int index);
    // Runs `forget` when the race is destroyed: a source armed outside the race (a clock's timer
    // that holds a `trigger`) forgets it then.
    void on_end(std::function<void()> forget);
    // A Qt signal of `sender` (any arguments, ignored).
    template <class Sender, class Signal>
    void add_signal(Sender* sender, Signal signal, int index) {
        auto fire = trigger(index);
        connections_.push_back(QObject::connect(
            sender, signal, context_, [fire](auto&&...) { fire(); }, Qt::DirectConnection));
    }
    // A trigger that makes `index` the winner if nothing won yet; callable from any thread.
    std::function<bool()> trigger(int index) const;

    struct Awaiter {
        Race* race;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h) noexcept;
        int await_resume() const noexcept;
    };
    Awaiter wait() { return Awaiter{this}; }
    int winner() const;

private:
    struct State {
        std::mutex mutex;
        int winner = -1;
        std::coroutine_handle<> waiter;
        QPointer<QObject> context;
    };
    std::shared_ptr<State> state_;
    QObject* context_;
    std::vector<std::pair<Waitable*, std::uint64_t>> armed_;
    std::vector<QMetaObject::Connection> connections_;
    std::vector<std::function<void()>> forget_;
    std::unique_ptr<QTimer> timer_;
};

// Awaits a call on the blocking pool from a coroutine; resumes on the awaiting thread.
template <class T>
QCoro::Task<T> await_future(Blocking<T> pending) {
    Race race;
    race.add(pending.done(), 0);
    co_await race.wait();
    if constexpr (std::is_void_v<T>) {
        pending.take();
        co_return;
    } else {
        co_return pending.take();
    }
}

}  // namespace tembra
