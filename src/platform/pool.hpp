#pragma once
// A fixed set of worker threads that run submitted tasks in submission order.
// submit() hands back a Future: get() returns the task's value or rethrows
// whatever the task threw, so a failure inside a worker is never lost as long
// as someone asks the future.
//
// Life cycle: workers start in the constructor. close() stops taking new
// tasks, lets the workers finish what is queued (or drops it when asked) and
// joins them; the destructor does the same and never throws. A dropped
// task's future raises std::future_error (broken promise).
//
// Why not std::future: its get() lets go of the shared result before the
// caller's catch block runs, so the worker may end up destroying an error
// that the caller is still reading, with the hand-over hidden inside the
// runtime's reference count (ThreadSanitizer reports it). Future::get() here
// moves the error out of the shared result first: once a task's error has
// been rethrown, only the caller's thread holds it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ferrask::platform {

namespace detail {

template <typename R>
struct TaskResult {
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::mutex mutex;
    std::condition_variable ready_cv;
    bool ready = false;
    bool taken = false;
    std::optional<Slot> value;
    std::exception_ptr error;

    void publish() {
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        ready_cv.notify_all();
    }
};

}  // namespace detail

// The pending result of one submitted task.
template <typename R>
class Future {
public:
    Future() = default;

    // True until get() has taken the result.
    bool valid() const noexcept { return state_ && !state_->taken; }
    // Waits until the task has finished (or was dropped).
    void wait() const {
        std::unique_lock lock(state()->mutex);
        state_->ready_cv.wait(lock, [this] { return state_->ready; });
    }
    // Waits at most `seconds`; true when the result is there.
    bool wait_for(double seconds) const {
        std::unique_lock lock(state()->mutex);
        return state_->ready_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                         [this] { return state_->ready; });
    }
    // Waits, then returns the task's value or rethrows its error. Once only:
    // a second call raises std::future_error (no state).
    R get() {
        std::exception_ptr error;
        std::optional<typename detail::TaskResult<R>::Slot> value;
        {
            std::unique_lock lock(state()->mutex);
            if (state_->taken) throw std::future_error(std::future_errc::no_state);
            state_->ready_cv.wait(lock, [this] { return state_->ready; });
            state_->taken = true;
            error = std::exchange(state_->error, nullptr);
            value = std::move(state_->value);
        }
        if (error) std::rethrow_exception(std::move(error));
        if constexpr (!std::is_void_v<R>) return std::move(*value);
    }

private:
    friend class ThreadPool;
    explicit Future(std::shared_ptr<detail::TaskResult<R>> state) : state_(std::move(state)) {}
    const std::shared_ptr<detail::TaskResult<R>>& state() const {
        if (!state_) throw std::future_error(std::future_errc::no_state);
        return state_;
    }
    std::shared_ptr<detail::TaskResult<R>> state_;
};

class ThreadPool {
public:
    // `workers` threads, at least one (0 raises ValueError).
    explicit ThreadPool(std::size_t workers);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues `task` (called with no arguments) for the next free worker.
    // After close() this raises ValueError "cannot schedule new futures after
    // shutdown" and queues nothing.
    template <typename F>
    auto submit(F&& task) -> Future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto result = std::make_shared<detail::TaskResult<R>>();
        auto job = std::make_shared<Job<R, std::decay_t<F>>>(result, std::forward<F>(task));
        enqueue([job] { job->run(); });
        return Future<R>(std::move(result));
    }

    // Stops taking tasks and joins the workers, after they ran every queued
    // task (or, with `drop_pending`, after the running ones only). Idempotent.
    // Must not be called from one of this pool's own tasks.
    void close(bool drop_pending = false);

    std::size_t size() const noexcept { return size_; }

private:
    // A queued task and its result; a task dropped before it ran breaks its
    // future's promise.
    template <typename R, typename F>
    struct Job {
        Job(std::shared_ptr<detail::TaskResult<R>> r, F f) : result(std::move(r)), fn(std::move(f)) {}
        ~Job() {
            if (ran) return;
            result->error = std::make_exception_ptr(std::future_error(std::future_errc::broken_promise));
            result->publish();
        }
        void run() {
            ran = true;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    result->value.emplace();
                } else {
                    result->value.emplace(fn());
                }
            } catch (...) {
                result->error = std::current_exception();
            }
            result->publish();
        }
        std::shared_ptr<detail::TaskResult<R>> result;
        F fn;
        bool ran = false;
    };

    void enqueue(std::function<void()> job);
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool closing_ = false;
    std::size_t size_;
    std::vector<std::jthread> workers_;
};

}  // namespace ferrask::platform
