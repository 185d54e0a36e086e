// output_tail.hpp — children whose output the updater reads (the remote helper's npm and launcher
// runs, the ssh command): one piped stream is drained by a reader thread that keeps only its last
// 16 KiB, while the updater polls the child against a time limit. A reader is joined after the
// child ended normally and left to end by itself after a failed wait or a kill for the time limit.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "result.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::updater::output_tail {

inline constexpr std::size_t tail_limit = 16384;

// Reads chunks of up to 4 KiB to the end of the stream and keeps the last 16 KiB; closes the stream.
Result<std::string> read_tail(platform::UniqueFd stream);

// A thread running read_tail on one stream.
class TailReader {
public:
    // Fails only when the thread cannot be started.
    static Result<TailReader> start(platform::UniqueFd stream);
    // Waits for the thread: what its read returned, or nothing when the thread itself failed.
    std::optional<Result<std::string>> join();

private:
    struct State;
    explicit TailReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;  // shared with the thread, which outlives a reader left behind
};

// Asks every `interval` (the first time at once) whether the child has ended. Once more than
// `limit` has passed it is killed (SIGKILL to the child alone) and reaped: nothing is returned.
// An error of asking is returned as it is, the child left running.
std::expected<std::optional<platform::ExitStatus>, platform::IoError> wait_within(platform::Child& child,
                                                                                  std::chrono::nanoseconds limit,
                                                                                  std::chrono::nanoseconds interval);

}  // namespace velloro::updater::output_tail
