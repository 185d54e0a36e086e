/*
 * Drains a child's output to its end while remembering only the last bytes, and separately polls
 * the child against a time limit. A detached thread does the reading and hands its result over
 * through a State shared with the reader object, guarded by a mutex and announced by a condition
 * variable. The two halves do not know each other: a caller starts the reader before it waits,
 * because a child blocked on a full pipe would never end.
 */
#include "output_tail.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "velloro/platform/fd_io.hpp"

namespace velloro::updater::output_tail {
using platform::IoError;

namespace {

constexpr std::size_t chunk_bytes = 4096;

}  // namespace

Result<std::string> read_tail(platform::UniqueFd stream) {
    std::string tail;
    char chunk[chunk_bytes];
    for (;;) {
        auto n = platform::fd_io::read_some(stream.get(), chunk, sizeof chunk);
        if (!n) return fail(n.error());
        if (*n == 0) return tail;
        tail.append(chunk, *n);
        // Trimming after each append keeps memory bounded: with 16384 bytes held and 4096 more
        // read, the size is 20480 and the oldest 4096 are erased.
        if (tail.size() > tail_limit) tail.erase(0, tail.size() - tail_limit);
    }
}

struct TailReader::State {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::optional<Result<std::string>> result;  // nothing when the thread failed
};

Result<TailReader> TailReader::start(platform::UniqueFd stream) {
    auto state = std::make_shared<State>();
    try {
        // The thread holds its own reference to the state, so it can finish after the reader
        // object is gone. The lambda is mutable because the descriptor is moved out of it.
        std::thread([state, fd = std::move(stream)]() mutable {
            std::optional<Result<std::string>> result;
            try {
                result = read_tail(std::move(fd));
            } catch (...) {
                // An exception leaving a thread ends the whole process, so a failed allocation,
                // for example, becomes an empty result.
                result.reset();
            }
            const std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->done = true;
            state->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return TailReader(std::move(state));
}

std::optional<Result<std::string>> TailReader::join() {
    std::unique_lock lock(state_->mutex);
    // The predicate covers a thread that finished before this call, whose notification would
    // otherwise be missed.
    state_->done_signal.wait(lock, [&] { return state_->done; });
    // The result is moved out, so join is good for one call.
    return std::move(state_->result);
}

std::expected<std::optional<platform::ExitStatus>, IoError> wait_within(platform::Child& child,
                                                                         std::chrono::nanoseconds limit,
                                                                         std::chrono::nanoseconds interval) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The child is asked before the clock is read, so one that ended during the last sleep
        // counts as ended even past the limit.
        auto status = child.try_wait();
        if (!status) return std::unexpected(status.error());
        if (*status) return *status;
        if (std::chrono::steady_clock::now() - started > limit) {
            (void)child.kill();
            (void)child.wait();
            return std::optional<platform::ExitStatus>();
        }
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace velloro::updater::output_tail
