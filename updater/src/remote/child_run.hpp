// child_run.hpp — the remote helper's child commands (npm and the launcher): started with standard
// input and output on the null device, standard error captured to its last 16 KiB, and killed when
// they run longer than the time limit.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"
#include "velloro/platform/command.hpp"

namespace velloro::updater::remote {

struct Limits {
    std::chrono::nanoseconds child = std::chrono::seconds(300);  // exactly the limit still waits
    std::chrono::nanoseconds poll = std::chrono::milliseconds(100);
};

struct Succeeded {};
struct TimedOut {};
struct Failed {
    platform::ExitStatus status;
    std::string stderr_text;  // the last 16 KiB, invalid UTF-8 replaced; empty when it was lost
};
struct NotRun {
    std::string error;
};
using Outcome = std::variant<Succeeded, TimedOut, Failed, NotRun>;

Outcome run_with_stderr(platform::Command command, const Limits& limits);
// Success, or "remote update command timed out" / "remote update command failed ({status})".
Result<void> run(platform::Command command, const Limits& limits);

// The word occurs with neither an ASCII letter, a digit nor "_" right before or after it.
bool has_word(std::string_view text, std::string_view word);

}  // namespace velloro::updater::remote
