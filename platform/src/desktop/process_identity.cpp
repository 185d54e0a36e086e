#include "velloro/platform/desktop/process_identity.hpp"

namespace velloro::platform::desktop::process_identity {

std::optional<ProcessInstance> process_instance(std::uint32_t pid, std::uint64_t started_at_micros) {
    auto identity = platform::process_identity(pid);
    if (!identity || identity->started_at_micros != started_at_micros) return std::nullopt;
    return *identity;
}

}  // namespace velloro::platform::desktop::process_identity
