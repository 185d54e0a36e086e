// process.hpp — processes as the process table (/proc) shows them, named by id and start time.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "velloro/platform/error.hpp"

namespace velloro::platform {

struct ProcessSnapshot {
    std::filesystem::path executable;
    std::uint64_t started_at_micros = 0;
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::uint32_t process_group = 0;
    bool operator==(const ProcessSnapshot&) const = default;
};

struct ProcessInstance {
    std::uint64_t started_at_micros = 0;
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    bool operator==(const ProcessInstance&) const = default;
};

// The one start-time formula: btime * 1e6 + ticks * 1e6 / CLK_TCK, saturating.
std::uint64_t started_at_micros_from_ticks(std::uint64_t boot_time_seconds, std::uint64_t start_ticks,
                                           std::uint64_t ticks_per_second) noexcept;
// Seconds and microseconds combined, saturating.
std::uint64_t saturating_micros(std::uint64_t seconds, std::uint64_t micros) noexcept;

std::expected<ProcessSnapshot, PlatformError> unix_process_snapshot(std::uint32_t pid);
std::expected<ProcessSnapshot, PlatformError> process_snapshot(std::uint32_t pid);
// Every process that can be read; one whose executable is hidden is listed with an empty one.
std::expected<std::vector<ProcessSnapshot>, PlatformError> process_snapshots();
// A process whose executable cannot be read exists; a zombie does not.
bool process_exists(std::int32_t pid) noexcept;
std::vector<ProcessSnapshot> descendant_snapshots(const std::vector<std::uint32_t>& roots,
                                                  const std::vector<ProcessSnapshot>& snapshots);
std::expected<ProcessInstance, PlatformError> process_identity(std::uint32_t pid);

// The running program's executable, in the form the process table gives every executable.
std::expected<std::filesystem::path, PlatformError> current_executable();

// Start times computed by different processes, each from the boot time it read from /proc/stat.
// The kernel moves that boot time in whole seconds when the wall clock is stepped or slewed, so
// two readings of one process may differ by whole seconds, never in their sub-second part.
constexpr bool same_start_time(std::uint64_t a, std::uint64_t b) noexcept { return a % 1'000'000 == b % 1'000'000; }

// Is this still that process? A process is its id and its start time: the same id with another
// start time is another process that reused the id. Every comparison of an observation with a
// record (of this or another process) goes here.
template <class A, class B> bool same_process(const A& a, const B& b) noexcept {
    return a.pid == b.pid && same_start_time(a.started_at_micros, b.started_at_micros);
}

// Two readings taken by this process, which computes every start time from one boot time: they
// name one process only when their start times are equal.
template <class A, class B> bool same_reading(const A& a, const B& b) noexcept {
    return a.pid == b.pid && a.started_at_micros == b.started_at_micros;
}

// How much of a process is read: the stat data alone, or the whole snapshot. A process that does
// not let its executable be read (another user's, or one that made itself non-dumpable) is still
// there: the snapshot view then leaves its executable empty. A zombie, whose executable is gone,
// lives in the stat view only.
enum class ProcessView { Stat, Snapshot };

struct ProcessCheck {
    enum class Outcome { Same, Gone, Reused };
    Outcome outcome = Outcome::Gone;
    // The process that holds the id now; its executable is empty in the stat view, and in the
    // snapshot view when it cannot be read.
    std::optional<ProcessSnapshot> now;
    bool same() const noexcept { return outcome == Outcome::Same; }
};

// Looks up the process that `pid` and `started_at_micros` named (without a start time, whichever
// process holds the id). One that is no longer there is Gone, not an error.
std::expected<ProcessCheck, PlatformError> check_process(std::uint32_t pid, std::optional<std::uint64_t> started_at_micros,
                                                         ProcessView view = ProcessView::Stat);

}  // namespace velloro::platform
