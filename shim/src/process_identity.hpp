// process_identity.hpp — the process lookups and signals of the Host Runtime lease, held as a
// record of operations so that admission can be driven by a scripted process table.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "error.hpp"
#include "velloro/platform/error.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::shim {

using platform::ProcessSnapshot;
using ObservedProcess = std::optional<ProcessSnapshot>;

// The snapshot of a live process, or none when it is gone or its id names a process with
// another start time than `expected_started_at_micros`.
std::expected<ObservedProcess, platform::PlatformError> observe_process_snapshot(
    std::uint32_t pid, std::optional<std::uint64_t> expected_started_at_micros);

struct LeaseProcesses {
    // A process counts as a shim when its executable's file name equals this one's.
    std::filesystem::path shim_executable;
    std::function<std::expected<ObservedProcess, platform::PlatformError>(std::uint32_t, std::optional<std::uint64_t>)>
        observe;
    std::function<std::expected<void, platform::PlatformError>(const ProcessSnapshot&, bool forced)> terminate;
    std::function<std::expected<void, platform::PlatformError>(const ProcessSnapshot&, bool forced)> terminate_group;
    std::function<bool(std::uint32_t)> exists;
    std::function<std::expected<ProcessSnapshot, platform::PlatformError>(std::uint32_t)> snapshot;
    std::function<std::expected<ProcessSnapshot, platform::PlatformError>()> current;  // this process

    static LeaseProcesses production(std::filesystem::path shim_executable);

    Result<ObservedProcess> mapping_store(std::uint32_t pid) const { return look(pid, std::nullopt); }
    Result<ObservedProcess> shim(std::uint32_t pid, std::optional<std::uint64_t> started) const {
        return look(pid, started);
    }
    Result<ObservedProcess> child(std::uint32_t pid, std::optional<std::uint64_t> started) const {
        return look(pid, started);
    }
    bool is_shim(const ProcessSnapshot& p) const;

private:
    Result<ObservedProcess> look(std::uint32_t pid, std::optional<std::uint64_t> started) const;
};

}  // namespace velloro::shim
