/*
 * Recognises shims by file name and routes the lease's lookups through the injected `observe`,
 * converting platform errors into the shim's own.
 */
#include "process_identity.hpp"

namespace velloro::shim {

bool LeaseProcesses::is_shim(const ProcessSnapshot& p) const {
    // Without the filename checks, two empty paths would compare equal and count as a shim.
    return p.executable.has_filename() && shim_executable.has_filename() &&
           p.executable.filename() == shim_executable.filename();
}

Result<ObservedProcess> LeaseProcesses::look(std::uint32_t pid, std::optional<std::uint64_t> started) const {
    auto r = observe(pid, started);
    if (!r) return fail(r.error());
    return std::move(*r);
}

}  // namespace velloro::shim
