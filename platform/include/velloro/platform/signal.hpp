// signal.hpp — signals that reach only the process that was observed: the start time is read
// again through a pidfd held on the process, so a reused id is never signalled.
#pragma once
#include <cstdint>
#include <expected>

#include "velloro/platform/error.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::platform {

// A process that is gone counts as signalled; another start time fails with nothing sent.
std::expected<void, PlatformError> signal_process_identity(const ProcessInstance& instance, std::int32_t signal);
// SIGKILL when forced, else SIGTERM.
std::expected<void, PlatformError> terminate_process_instance(const ProcessSnapshot& process, bool forced);
// Every process of the group the leader still leads, started at or after it, one by one.
std::expected<void, PlatformError> terminate_process_group_instance(const ProcessSnapshot& leader, bool forced);

}  // namespace velloro::platform
