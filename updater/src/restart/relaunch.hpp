// relaunch.hpp — the desktop program is started again through the launcher's "app", detached in a
// session of its own, and awaited until desktop-shell-ready.json names a desktop program that is
// new, alive, one of this installation's four desktop executables, and of the expected version.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "request.hpp"
#include "restart/descriptors.hpp"
#include "result.hpp"

namespace velloro::updater::restart {

inline constexpr std::chrono::seconds relaunch_limit{46};

// The desktop program that was running before the update.
struct PreviousOwner {
    std::uint64_t started_at_micros = 0;
    std::uint32_t pid = 0;
};

// The readiness record when it names the live process it describes and that process runs one of
// the installation's desktop executables; nothing otherwise, or without a data directory.
Result<std::optional<ShellOwner>> shell_owner(const request::UpdateRequest& request);

// Not recovering, the launcher is asked for an update-recovery start and only a desktop program other
// than `previous` counts; recovering, the previous one counts again once the launcher has ended.
Result<void> relaunch_desktop_shell(const request::UpdateRequest& request, const std::optional<std::string>& expected_version,
                                    const std::optional<PreviousOwner>& previous, bool recovering,
                                    std::chrono::nanoseconds limit = relaunch_limit);

}  // namespace velloro::updater::restart
