// wakeup.hpp — the pause between two passes of one of the updater's waits. It lasts the pass
// interval at most, and ends as soon as what the wait looks for may have changed: a watched process
// ended, or a file in a watched folder was written or renamed into place. A wait whose watches cannot
// be set up simply pauses for the whole interval.
#pragma once
#include <chrono>
#include <filesystem>
#include <sys/types.h>
#include <vector>

#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform::updater {

class Wakeup {
public:
    Wakeup() = default;
    Wakeup(Wakeup&&) noexcept = default;
    Wakeup& operator=(Wakeup&&) noexcept = default;

    // The process's end wakes one pause; afterwards it is no longer watched.
    void watch_process(pid_t pid);
    void watch_directory(const std::filesystem::path& directory);
    void pause(std::chrono::nanoseconds at_most);

private:
    UniqueFd changes_;  // inotify
    std::vector<UniqueFd> processes_;  // pidfds
};

}  // namespace velloro::platform::updater
