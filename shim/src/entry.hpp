// entry.hpp — one invocation of the shim: the graphical-session helper mode, the remote
// listener termination mode, the managed remote listener, or the proxy run.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>

#include "arguments.hpp"
#include "environment.hpp"
#include "error.hpp"

namespace velloro::shim {

struct ListenerTimings {
    std::chrono::milliseconds readiness{10'000};
    std::chrono::milliseconds poll{20};
};

Result<int> run_from_environment(int argc, char** argv);
// $CODEX_HOME (else $HOME/.codex)/app-server-control/app-server-control.sock.
std::optional<std::filesystem::path> listener_socket_path(const Environment& env);
// Reuses a running managed listener, or starts one detached and waits until it accepts connections.
Result<int> launch_detached_remote_listener(const Arguments& args, const Environment& env,
                                            const ListenerTimings& timings);

}  // namespace velloro::shim
