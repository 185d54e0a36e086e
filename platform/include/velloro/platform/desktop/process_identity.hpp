// process_identity.hpp — is a recorded process (id and start time) still the same process?
#pragma once
#include <cstdint>
#include <optional>

#include "velloro/platform/process.hpp"

namespace velloro::platform::desktop::process_identity {

// The process's identity when it exists with exactly that start time; nothing otherwise.
std::optional<ProcessInstance> process_instance(std::uint32_t pid, std::uint64_t started_at_micros);

}  // namespace velloro::platform::desktop::process_identity
