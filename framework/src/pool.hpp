// pool.hpp — the blocking pool: worker threads started on demand up to a limit, queued beyond it.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velloro::framework::detail {

class BlockingPool {
public:
    explicit BlockingPool(unsigned max_threads);
    ~BlockingPool();
    // False once the pool is closed.
    bool submit(std::function<void()> task);
    // Stops taking tasks. Idle workers end; busy ones end after their task. Nothing waits for them:
    // a task may block for a long time and must not hold up the exit.
    void close();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> queue;
        unsigned threads = 0;
        unsigned idle = 0;
        unsigned max_threads = 1;
        bool closed = false;
    };
    static void work(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace velloro::framework::detail
