#include "velloro/platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>
#include <unordered_set>

#include "linux/proc.hpp"
#include "process_table.hpp"
#include "velloro/platform/unique_fd.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::platform {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t max_pid = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

std::string cause(int error) {
    const char* words = ::strerrordesc_np(error);
    return fmt::format("return code = -1, errno = {}, message = '{}'", error, words ? words : "Unknown error");
}

PlatformError cannot_inspect(std::uint32_t pid, int error) {
    return PlatformError::not_found(fmt::format("cannot inspect PID {}: {}", pid, cause(error)));
}

PlatformError cannot_resolve(std::uint32_t pid, std::string why) {
    return PlatformError::not_found(fmt::format("cannot resolve PID {} executable: {}", pid, why));
}

std::uint64_t started_at(const linux_proc::StatFields& f) {
    return started_at_micros_from_ticks(linux_proc::boot_time_seconds(), f.start_ticks,
                                        linux_proc::ticks_per_second());
}

struct Opened {
    linux_proc::ProcDir dir;
    linux_proc::StatFields stat;
};

// This process's own id and its parent's name processes, not threads. Asked once /proc/<pid> is
// open: the directory stays bound to the process it was opened for, and a parent holds its id from
// before this process started until it exits, so an id that is still the parent's was the parent's
// when the directory was opened.
bool own_or_parent(std::uint32_t pid) noexcept {
    return pid == static_cast<std::uint32_t>(::getpid()) || pid == static_cast<std::uint32_t>(::getppid());
}

// A process (not a thread) by id: its /proc directory and `stat`, or the failure as the callers word it.
std::expected<Opened, PlatformError> open_process(std::uint32_t pid, bool check_thread, int proc = -1) {
    if (pid > max_pid) return std::unexpected(PlatformError::invalid(fmt::format("PID {} exceeds i32::MAX", pid)));
    auto dir = linux_proc::ProcDir::open(pid, proc);
    if (!dir) return std::unexpected(cannot_inspect(pid, dir.error()));
    if (check_thread && !own_or_parent(pid)) {
        // /proc/<tid> opens for every thread too; only a thread-group leader is a process.
        auto ids = dir->status();
        if (!ids) return std::unexpected(cannot_inspect(pid, ids.error()));
        if (ids->tgid != pid) return std::unexpected(cannot_inspect(pid, ESRCH));
    }
    auto stat = dir->stat();
    if (!stat) return std::unexpected(cannot_inspect(pid, stat.error()));
    return Opened{std::move(*dir), *stat};
}

// Whether a process whose executable cannot be read is still taken (with an empty executable).
// The kernel refuses the link of another user's process and of one that made itself
// non-dumpable with EACCES; such a process lives, and only a check that compares executables
// needs to know it.
enum class Hidden { Refused, Taken };

std::expected<ProcessSnapshot, PlatformError> snapshot_of(const Opened& p, Hidden hidden = Hidden::Refused) {
    auto exe = p.dir.executable();
    if (!exe && exe.error() == EACCES && hidden == Hidden::Taken)
        return ProcessSnapshot{{}, started_at(p.stat), p.stat.pid, p.stat.parent_pid, p.stat.process_group};
    if (!exe) return std::unexpected(cannot_resolve(p.stat.pid, cause(exe.error())));
    if (!is_valid_utf8(*exe))
        return std::unexpected(cannot_resolve(
            p.stat.pid, fmt::format("Invalid UTF-8 sequence: invalid utf-8 sequence from index {}",
                                    valid_utf8_prefix(*exe))));
    return ProcessSnapshot{std::filesystem::path(std::move(*exe)), started_at(p.stat), p.stat.pid,
                           p.stat.parent_pid, p.stat.process_group};
}

// A snapshot from the stat data alone, its executable left empty.
std::expected<ProcessSnapshot, PlatformError> stat_view(std::uint32_t pid) {
    auto p = open_process(pid, true);
    if (!p) return std::unexpected(std::move(p.error()));
    return ProcessSnapshot{{}, started_at(p->stat), p->stat.pid, p->stat.parent_pid, p->stat.process_group};
}

}  // namespace

std::uint64_t started_at_micros_from_ticks(std::uint64_t boot_time_seconds, std::uint64_t start_ticks,
                                           std::uint64_t ticks_per_second) noexcept {
    if (ticks_per_second == 0) ticks_per_second = 100;
    // Whole seconds and the remainder apart, so the tick product cannot overflow early.
    std::uint64_t whole = start_ticks / ticks_per_second;
    std::uint64_t rest = (start_ticks % ticks_per_second) * 1'000'000 / ticks_per_second;
    std::uint64_t seconds = boot_time_seconds > max_u64 - whole ? max_u64 : boot_time_seconds + whole;
    return saturating_micros(seconds, rest);
}

std::uint64_t saturating_micros(std::uint64_t seconds, std::uint64_t micros) noexcept {
    if (seconds > max_u64 / 1'000'000) return max_u64;
    std::uint64_t scaled = seconds * 1'000'000;
    return micros > max_u64 - scaled ? max_u64 : scaled + micros;
}

std::expected<ProcessSnapshot, PlatformError> unix_process_snapshot(std::uint32_t pid) {
    auto p = open_process(pid, true);
    if (!p) return std::unexpected(std::move(p.error()));
    return snapshot_of(*p);
}

std::expected<ProcessSnapshot, PlatformError> process_snapshot(std::uint32_t pid) {
    return unix_process_snapshot(pid);
}

std::expected<std::vector<ProcessSnapshot>, PlatformError> process_snapshots() {
    auto pids = linux_proc::list_pids();
    if (!pids) return std::unexpected(PlatformError::from_errno(pids.error()));
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return std::unexpected(PlatformError::last_os_error());
    std::vector<ProcessSnapshot> out;
    out.reserve(pids->size());
    for (std::uint32_t pid : *pids) {
        // The listing names thread-group leaders only, so no thread check is needed here.
        auto p = open_process(pid, false, proc.get());
        if (!p) continue;
        if (auto s = snapshot_of(*p, Hidden::Taken)) out.push_back(std::move(*s));
    }
    return out;
}

bool process_exists(std::int32_t pid) noexcept {
    if (pid < 0) return false;
    auto p = open_process(static_cast<std::uint32_t>(pid), true);
    if (!p) return false;
    auto exe = p->dir.executable();
    return exe.has_value() || exe.error() == EACCES;
}

std::vector<ProcessSnapshot> descendant_snapshots(const std::vector<std::uint32_t>& roots,
                                                  const std::vector<ProcessSnapshot>& snapshots) {
    std::unordered_set<std::uint32_t> known(roots.begin(), roots.end());
    std::vector<ProcessSnapshot> found;
    for (bool added = true; added;) {
        added = false;
        for (const auto& s : snapshots)
            if (!known.contains(s.pid) && known.contains(s.parent_pid)) {
                known.insert(s.pid);
                found.push_back(s);
                added = true;
            }
    }
    return found;
}

std::expected<ProcessInstance, PlatformError> process_identity(std::uint32_t pid) {
    auto p = open_process(pid, true);
    if (!p) return std::unexpected(std::move(p.error()));
    return ProcessInstance{started_at(p->stat), p->stat.pid, p->stat.parent_pid};
}

std::expected<std::filesystem::path, PlatformError> current_executable() {
    auto link = linux_proc::executable_link(AT_FDCWD, "/proc/self/exe");
    if (!link) return std::unexpected(PlatformError::from_errno(link.error()));
    return std::filesystem::path(std::move(*link));
}

std::expected<ProcessCheck, PlatformError> check_process(std::uint32_t pid, std::optional<std::uint64_t> started_at_micros,
                                                         ProcessView view) {
    using Outcome = ProcessCheck::Outcome;
    auto now = view == ProcessView::Snapshot ? process_table::snapshot(pid) : stat_view(pid);
    if (!now) {
        if (now.error().is(PlatformError::Kind::NotFound)) return ProcessCheck{Outcome::Gone, std::nullopt};
        return std::unexpected(std::move(now.error()));
    }
    const bool reused = started_at_micros && !same_process(*now, ProcessInstance{*started_at_micros, pid, 0});
    return ProcessCheck{reused ? Outcome::Reused : Outcome::Same, std::move(*now)};
}

namespace process_table {

std::expected<std::vector<ProcessIdentity>, PlatformError> identities(std::optional<uid_t> only_uid) {
    auto pids = linux_proc::list_pids();
    if (!pids) return std::unexpected(PlatformError::from_errno(pids.error()));
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return std::unexpected(PlatformError::last_os_error());
    std::vector<ProcessIdentity> out;
    out.reserve(pids->size());
    for (std::uint32_t pid : *pids) {
        if (pid > max_pid) continue;
        auto dir = linux_proc::ProcDir::open(pid, proc.get());
        if (!dir) continue;
        if (only_uid) {
            auto ids = dir->status();
            if (!ids || ids->effective_uid != *only_uid) continue;
        }
        auto stat = dir->stat();
        if (!stat) continue;
        out.push_back(ProcessIdentity{started_at(*stat), stat->pid, stat->parent_pid, stat->process_group});
    }
    return out;
}

std::expected<ProcessSnapshot, PlatformError> snapshot(std::uint32_t pid) {
    auto p = open_process(pid, true);
    if (!p) return std::unexpected(std::move(p.error()));
    return snapshot_of(*p, Hidden::Taken);
}

std::optional<ProcessSnapshot> resolve(const ProcessIdentity& identity) {
    auto p = open_process(identity.pid, false);
    if (!p) return std::nullopt;
    auto s = snapshot_of(*p, Hidden::Taken);
    if (!s || !same_reading(*s, identity)) return std::nullopt;
    // Parent and group as listed: the tree's decisions were made on those.
    s->parent_pid = identity.parent_pid;
    s->process_group = identity.process_group;
    return std::move(*s);
}

}  // namespace process_table

}  // namespace velloro::platform
