// entry.hpp — one invocation of the shim: the graphical-session helper mode, the remote
// listener termination mode, the managed remote listener, or the proxy run.
#pragma once
#include "error.hpp"

namespace velloro::shim {

Result<int> run_from_environment(int argc, char** argv);

}  // namespace velloro::shim
