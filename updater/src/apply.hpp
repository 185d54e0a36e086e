// apply.hpp — one local update as the launcher asks for it: the launcher named in the request is
// checked and waited out (or hands the update over), the services are stopped, the release
// installed, the services restored and the desktop program relaunched, each phase reported in the
// status file and on standard error. A failure once the services were touched leads to one
// recovery at the best known version; the error is the composed final message.
#pragma once
#include <chrono>
#include <filesystem>

#include "result.hpp"

namespace velloro::updater::apply {

// The time limits of an update, shortened by tests.
struct Waits {
    std::chrono::nanoseconds launcher_exit = std::chrono::seconds(180);
    std::chrono::nanoseconds handoff = std::chrono::seconds(10);
    std::chrono::nanoseconds service_stop = std::chrono::seconds(60);
    std::chrono::nanoseconds restore = std::chrono::seconds(120);
    std::chrono::nanoseconds relaunch = std::chrono::seconds(46);
};

Result<void> apply(const std::filesystem::path& request_path, const Waits& waits = {});

}  // namespace velloro::updater::apply
