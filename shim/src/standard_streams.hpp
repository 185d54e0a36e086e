// standard_streams.hpp — a standard stream that the caller closed is held on the null device while
// the shim runs, so that no descriptor the shim opens takes its number (the stdout pump would write
// the child's output into a lock file or a socket). The holder closes on exec: an official CLI that
// replaces the shim finds the stream closed, as the caller left it.
#pragma once

namespace velloro::shim {

// Call first, before anything opens a descriptor.
void hold_closed_standard_streams() noexcept;

}  // namespace velloro::shim
