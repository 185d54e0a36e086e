// restore.hpp — after an update (or in its recovery) the services are started again through the
// installation's launcher, and awaited until they prove to run from that installation: the runtime
// descriptor of a new launcher whose control port answers (desktop target), the Host Runtime's and
// the Web service's readiness records naming live owners, this installation's scripts and the
// expected version, and a Web service that accepts connections. Nothing is started while a live
// service or desktop of another installation owns the data directory.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "request.hpp"
#include "restart/descriptors.hpp"
#include "result.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::updater::restart {

inline constexpr std::chrono::seconds restore_limit{120};

// Starts the restart command and waits up to `limit` for the services; the launcher child is left to
// run on when this returns.
Result<void> restore(const request::UpdateRequest& request, const std::optional<std::string>& expected_version,
                     std::chrono::nanoseconds limit = restore_limit);

// The data directory, the npm paths for an npm installation, and every standard stream on the null
// device: what each launcher run that restarts something is given.
void apply_restart_environment(platform::Command& command, const request::UpdateRequest& request);

// Both canonicalised where they can be, then compared as same_executable compares.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether a TCP connection to the address is established within 300 ms; it is closed at once.
bool connects(const sockaddr* address, socklen_t length);
// Whether the Web service accepts connections at "http://HOST:PORT" (trailing "/" allowed).
bool web_listening(std::string_view address);
// The owner runs `expected_runtime` at the expected version (any non-empty one without it) and is
// the process `identity` describes.
bool matches_owner(const ServiceOwner& owner, const std::filesystem::path& expected_runtime,
                   const std::optional<std::string>& expected_version,
                   const std::optional<platform::ProcessInstance>& identity);

}  // namespace velloro::updater::restart
