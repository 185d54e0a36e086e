// production_seams.cpp — the seams of the shim's logic bound to the real platform calls.
#include <unistd.h>

#include "child_command.hpp"
#include "desktop_discovery.hpp"
#include "desktop_invocation.hpp"
#include "lease_admission.hpp"
#include "process_identity.hpp"
#include "velloro/platform/proxy_environment.hpp"
#include "velloro/platform/signal.hpp"

namespace velloro::shim {

platform::Command ChildCommand::to_command() const {
    platform::Command command(program);
    command.args(args);
    // Removals are issued before assignments, so for a name in both lists the assignment is the
    // later call.
    for (const auto& name : removed) command.env_remove(name);
    for (const auto& [k, v] : set) command.env(k, v);
    return command;
}

ChildCommandServices ChildCommandServices::production() {
    return ChildCommandServices{
        .discover_managed_codex_cli = desktop_discovery::discover_desktop_managed_codex_cli,
        .proxy_environment = platform::proxy_environment,
    };
}

std::expected<ObservedProcess, platform::PlatformError> observe_process_snapshot(
    std::uint32_t pid, std::optional<std::uint64_t> expected_started_at_micros) {
    auto check = platform::check_process(pid, expected_started_at_micros, platform::ProcessView::Snapshot);
    // A failed check can mean that the process vanished or that it could not be read. The
    // existence probe separates the two: an id still in use gives the error, an unused one gives
    // an empty result.
    if (!check) {
        if (platform::process_exists(static_cast<std::int32_t>(pid))) return std::unexpected(check.error());
        return ObservedProcess{};
    }
    // The id is in use but belongs to another process than the expected one, which callers see as
    // gone, not as an error.
    if (!check->same()) return ObservedProcess{};
    return std::move(check->now);
}

LeaseProcesses LeaseProcesses::production(std::filesystem::path shim_executable) {
    // The lambdas adapt signatures: `exists` converts the unsigned id to the signed type the
    // platform call takes, and `current` asks for the process id at the time of the call, not when
    // the record is built.
    return LeaseProcesses{
        .shim_executable = std::move(shim_executable),
        .observe = observe_process_snapshot,
        .terminate = platform::terminate_process_instance,
        .terminate_group = platform::terminate_process_group_instance,
        .exists = [](std::uint32_t pid) { return platform::process_exists(static_cast<std::int32_t>(pid)); },
        .snapshot = platform::process_snapshot,
        .current = [] { return platform::process_snapshot(static_cast<std::uint32_t>(::getpid())); },
    };
}

Result<LocalRuntimeAdmission> admit_local_runtime(const std::filesystem::path& data_dir, DesktopCaller caller,
                                                  const std::filesystem::path& shim_executable) {
    // The admission logic takes its process operations as an argument; this overload supplies the
    // real ones. The shim's path travels inside that record, where `is_shim` compares other
    // executables with it.
    return admit_local_runtime_with(data_dir, caller, LeaseProcesses::production(shim_executable));
}

CallerProbe CallerProbe::production() {
    return CallerProbe{
        .discover_from_root = desktop_discovery::discover_codex_desktop_from_root,
        .snapshot = platform::process_snapshot,
        .current = [] { return platform::process_snapshot(static_cast<std::uint32_t>(::getpid())); },
    };
}

DesktopCaller classify_desktop_caller(const std::filesystem::path& official_cli, const Arguments& args,
                                      const Environment& env) {
    // Supplies the real bundle discovery and process table to a classifier that otherwise takes
    // them as a parameter.
    return classify_desktop_caller_with(official_cli, args, env, CallerProbe::production());
}

}  // namespace velloro::shim
