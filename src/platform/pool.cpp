/*
 * Runs queued jobs on a fixed set of threads sharing one deque, with mutex_ guarding both the
 * deque and closing_. enqueue() appends and wakes one worker, which takes the oldest job and runs
 * it unlocked. close() sets closing_, wakes all workers and joins them.
 */
#include <ferrask/platform/pool.hpp>

#include <ferrask/platform/errors.hpp>

namespace ferrask::platform {

ThreadPool::ThreadPool(std::size_t workers) : size_(workers) {
    if (workers == 0) throw ValueError("max_workers must be greater than 0");
    workers_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        // The destructor does not run for a failed constructor, so workers already started must be
        // told to finish here.
        close(true);
        throw;
    }
}

ThreadPool::~ThreadPool() {
    try {
        close();
    } catch (...) {
    }
}

void ThreadPool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (closing_) throw ValueError("cannot schedule new futures after shutdown");
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadPool::close(bool drop_pending) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        if (drop_pending) dropped.swap(queue_);
    }
    wake_.notify_all();
    for (std::jthread& w : workers_)
        if (w.joinable()) w.join();
    // Destroying the dropped tasks outside the lock breaks their promises.
}

void ThreadPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            // An empty queue at this point means closing_ is set; while jobs remain, workers keep
            // draining them.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // A packaged task stores its own exception; nothing escapes here.
        job();
    }
}

}  // namespace ferrask::platform
