// macos_aqua_process.hpp — starting a command inside the logged-in user's graphical session from
// a process outside it (one started over SSH, say).
//
// A one-shot launchd job runs the command's own program in its helper mode
// ("--velloro-aqua-spawn" and the path of a private socket) inside the session. The helper connects
// back, receives the command, starts it there, reports the new process and waits for a one-byte
// acknowledgement. Both ends accept only a peer of the same user.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "velloro/platform/command.hpp"
#include "velloro/platform/error.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::platform::macos_aqua_process {

inline constexpr std::string_view helper_flag = "--velloro-aqua-spawn";

struct DesktopLaunchTimings {
    std::chrono::milliseconds connect{10'000};  // for the helper to connect, from the bootstrap on
    std::chrono::milliseconds io{10'000};       // each read or write on the connection
    std::chrono::milliseconds cleanup{6'000};   // waiting for the job's helper to go before removing the job
};

struct HelperTimings {
    std::chrono::milliseconds io{10'000};
    std::chrono::milliseconds stop{5'000};  // from SIGTERM to SIGKILL of a process that was not acknowledged
};

// The user id of the user at the display; refuses the superuser and anyone else.
std::expected<std::uint32_t, PlatformError> desktop_uid();

// Starts `command` (program, arguments, explicit environment and working directory; its streams are
// not used) in the graphical session and returns the started process as its identity check read it.
std::expected<ProcessSnapshot, PlatformError> spawn_in_desktop_session(const Command& command,
                                                                       const DesktopLaunchTimings& timings = {});

// The helper mode: carries out the one launch request received over `socket_path`.
std::expected<void, PlatformError> run_aqua_spawn_helper(const std::string& socket_path,
                                                         const HelperTimings& timings = {});

}  // namespace velloro::platform::macos_aqua_process
