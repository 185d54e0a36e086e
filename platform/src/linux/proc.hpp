// proc.hpp — the /proc seam: one process read through a directory fd of /proc/<pid>, so every
// file of one reading belongs to the same process even if its id is reused meanwhile.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform::linux_proc {

struct StatFields {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::uint32_t process_group = 0;
    std::uint64_t start_ticks = 0;
};

struct StatusIds {
    std::uint32_t tgid = 0;
    std::uint32_t effective_uid = 0;
};

// Failures carry the errno of the failing call.
class ProcDir {
public:
    // `proc` is an fd of /proc itself, or -1 to open by absolute path.
    static std::expected<ProcDir, int> open(std::uint32_t pid, int proc = -1);
    std::expected<StatFields, int> stat() const;
    std::expected<StatusIds, int> status() const;
    // The executable link, with a trailing " (deleted)" removed.
    std::expected<std::string, int> executable() const;
    std::uint32_t pid() const noexcept { return pid_; }

private:
    ProcDir(UniqueFd fd, std::uint32_t pid) : fd_(std::move(fd)), pid_(pid) {}
    UniqueFd fd_;
    std::uint32_t pid_;
};

// Parses the text of /proc/<pid>/stat; the command name may hold any bytes, ")" included.
std::optional<StatFields> parse_stat(std::string_view text);

// The target of the executable link `name` relative to `dir` (a /proc/<pid> fd and "exe", or
// AT_FDCWD and "/proc/self/exe"), with a trailing " (deleted)" removed.
std::expected<std::string, int> executable_link(int dir, const char* name);

// Every process id in /proc, in directory order.
std::expected<std::vector<std::uint32_t>, int> list_pids();

// The boot time of /proc/stat ("btime"), taken once per process, and the clock tick rate.
std::uint64_t boot_time_seconds();
// btime as the clocks give it; none in the rare reading that cannot tell the second.
std::optional<std::uint64_t> boot_time_from_clocks();
std::optional<std::uint64_t> boot_time_from_proc_stat();
std::uint64_t ticks_per_second();

// Puts `seconds` in place of the boot time that start times are computed from (nothing: the one of
// /proc/stat again), as a process that read /proc/stat after the clock moved would see it. For tests.
void supply_boot_time(std::optional<std::uint64_t> seconds);

}  // namespace velloro::platform::linux_proc
