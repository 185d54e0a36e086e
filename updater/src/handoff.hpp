// handoff.hpp — a service-managed update: the launcher keeps running and hands the update over by
// naming this process as the owner of active-update-v1.lock in the state directory (two levels above
// the status file). The updater only reads the lock, and waits until it names this process and this
// update operation.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace velloro::updater::handoff {

struct ActiveUpdateLock {
    std::uint32_t owner_pid = 0;
    std::filesystem::path status_path;
};

// Strict JSON: unknown keys refused; also read as an array of its two fields.
Result<ActiveUpdateLock> read_lock_json(std::string_view text);

// Polls every 20 ms until the lock names this process for this status path; only a missing lock and
// one of another owner are waited out, every other finding ends the wait with its error.
Result<void> wait_for_ownership(const std::filesystem::path& status_path, std::chrono::nanoseconds limit);

}  // namespace velloro::updater::handoff
