/*
 * Gives the current reading of a process, but only if check_process succeeds and finds it to be
 * the same one as recorded.
 */
#include "velloro/platform/desktop/process_identity.hpp"

namespace velloro::platform::desktop::process_identity {

std::optional<ProcessInstance> process_instance(std::uint32_t pid, std::uint64_t started_at_micros) {
    auto check = check_process(pid, started_at_micros);
    if (!check || !check->same()) return std::nullopt;
    return ProcessInstance{check->now->started_at_micros, check->now->pid, check->now->parent_pid};
}

}  // namespace velloro::platform::desktop::process_identity
