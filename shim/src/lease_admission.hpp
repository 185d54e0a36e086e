// lease_admission.hpp — whether this shim may run the desktop app's app-server on the Host
// Runtime, and if so making it the single owner of the data directory's lease: stale claims are
// cleared, an owner of the same (or a gone) desktop app is stopped, another live desktop app's
// Host Runtime is never taken away, version-one records are upgraded before a takeover.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "desktop_caller.hpp"
#include "error.hpp"
#include "local_runtime_lease.hpp"
#include "process_identity.hpp"

namespace velloro::shim {

struct AdmissionTimings {
    std::chrono::milliseconds record_wait{500};
    std::chrono::milliseconds owner_exit_after_term{4000};
    std::chrono::milliseconds owner_exit_after_kill{2000};
    std::chrono::milliseconds orphan_exit{2000};
    std::chrono::milliseconds version_one_publish{4000};
    std::chrono::milliseconds poll{20};
};

struct Declined {
    std::string reason;
};

using LocalRuntimeAdmission = std::variant<LocalRuntimeLease, Declined>;

inline constexpr std::uint64_t mapping_store_start_tolerance_micros = 5'000'000;

Result<LocalRuntimeAdmission> admit_local_runtime(const std::filesystem::path& data_dir, DesktopCaller caller,
                                                  const std::filesystem::path& shim_executable);
Result<LocalRuntimeAdmission> admit_local_runtime_with(const std::filesystem::path& data_dir, DesktopCaller caller,
                                                       const LeaseProcesses& processes,
                                                       const AdmissionTimings& timings = {});

// Stops the shim named by the record and its recorded child.
Result<void> stop_owner(const OwnerRecord& record, const LeaseProcesses& processes, const AdmissionTimings& timings);
// True when the recorded shim and child are both gone before the limit.
Result<bool> wait_for_owner_exit(const OwnerRecord& record, const LeaseProcesses& processes,
                                 std::chrono::milliseconds limit, std::chrono::milliseconds poll);
Result<void> terminate_recorded_child(const OwnerRecord& record, const LeaseProcesses& processes);
Result<void> ensure_no_live_version_one_child(std::optional<std::uint32_t> child, const LeaseProcesses& processes);
Result<void> retire_legacy_mapping_store_owner(const std::filesystem::path& data_dir, std::uint32_t desktop_process_id,
                                               const LeaseProcesses& processes, const AdmissionTimings& timings);

}  // namespace velloro::shim
