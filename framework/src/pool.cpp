/*
 * Runs blocking tasks on detached threads that share one mutex-guarded state. submit queues a task
 * and may start a worker; workers take tasks in order until close sets the flag and drops what is
 * still queued. Each worker holds its own reference to the state, so it can outlive the pool
 * object.
 */
#include "pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace velloro::framework::detail {

BlockingPool::BlockingPool(unsigned max_threads) : shared_(std::make_shared<Shared>()) {
    shared_->max_threads = std::max(1u, max_threads);
}

BlockingPool::~BlockingPool() { close(); }

bool BlockingPool::submit(std::function<void()> task) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->closed) return false;
    shared_->queue.push_back(std::move(task));
    if (shared_->idle == 0 && shared_->threads < shared_->max_threads) {
        try {
            std::thread(work, shared_).detach();
            // The new worker first needs the mutex held here, so it cannot lower the count before
            // this raises it.
            ++shared_->threads;
        } catch (const std::system_error&) {
            // The queued task waits for a running worker.
            if (shared_->threads == 0) {
                // Still under the lock, so the last entry is the task just pushed.
                shared_->queue.pop_back();
                return false;
            }
        }
    }
    lock.unlock();
    shared_->ready.notify_one();
    return true;
}

void BlockingPool::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        dropped.swap(shared_->queue);
    }
    shared_->ready.notify_all();
    // Dropped outside the lock: what a task holds may, when destroyed, call back into the pool.
    dropped.clear();
}

void BlockingPool::work(std::shared_ptr<Shared> shared) {
    pthread_setname_np(pthread_self(), "blocking-pool");
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        shared->ready.wait(lock, [&] { return shared->closed || !shared->queue.empty(); });
        --shared->idle;
        if (shared->closed) break;
        auto task = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        task();
        // Destroys the task's captures while the mutex is free, since they may call back into the
        // pool.
        task = nullptr;
        lock.lock();
    }
    --shared->threads;
}

}  // namespace velloro::framework::detail
