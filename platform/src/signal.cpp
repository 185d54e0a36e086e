#include "velloro/platform/signal.hpp"

#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <limits>

#include "linux/pidfd.hpp"
#include "process_table.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform {

std::expected<void, PlatformError> signal_process_identity(const ProcessInstance& instance, std::int32_t signal) {
    if (instance.pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(PlatformError::invalid(fmt::format("PID {} exceeds i32::MAX", instance.pid)));
    // The pidfd pins the process first: whatever the id names later, the signal goes to this one,
    // and the identity is checked on the process the pidfd holds.
    UniqueFd pidfd(::pidfd_open(static_cast<pid_t>(instance.pid), 0));
    int open_error = pidfd ? 0 : errno;
    if (open_error == ESRCH) return {};
    auto now = check_process(instance.pid, instance.started_at_micros);
    if (!now) return std::unexpected(std::move(now.error()));
    if (now->outcome == ProcessCheck::Outcome::Gone) return {};
    if (!pidfd) return std::unexpected(PlatformError::from_errno(open_error));
    if (!now->same())
        return std::unexpected(
            PlatformError::invalid(fmt::format("PID {} was reused before signal delivery", instance.pid)));
    if (::pidfd_send_signal(pidfd.get(), signal, nullptr, 0) != 0 && errno != ESRCH)
        return std::unexpected(PlatformError::last_os_error());
    return {};
}

std::expected<void, PlatformError> terminate_process_instance(const ProcessSnapshot& process, bool forced) {
    return signal_process_identity(ProcessInstance{process.started_at_micros, process.pid, process.parent_pid},
                                   forced ? SIGKILL : SIGTERM);
}

std::expected<void, PlatformError> terminate_process_group_instance(const ProcessSnapshot& leader, bool forced) {
    // Membership needs the stat data alone: a member whose executable cannot be read is signalled too.
    auto now = check_process(leader.pid, leader.started_at_micros);
    if (!now) return std::unexpected(std::move(now.error()));
    // A leader that is gone, replaced or no longer leading means the group is not the one observed.
    if (!now->same() || now->now->process_group != leader.pid) return {};
    auto all = process_table::identities(std::nullopt);
    if (!all) return std::unexpected(std::move(all.error()));
    // The leader's start time as read now, from the same boot time as the listing's.
    const std::uint64_t bound = now->now->started_at_micros;
    for (const auto& p : *all) {
        if (p.process_group != leader.pid || p.started_at_micros < bound) continue;
        auto sent = signal_process_identity(ProcessInstance{p.started_at_micros, p.pid, p.parent_pid},
                                            forced ? SIGKILL : SIGTERM);
        if (!sent) return sent;
    }
    return {};
}

}  // namespace velloro::platform
