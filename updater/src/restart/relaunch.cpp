/*
 * Starts the installed launcher to bring the desktop program back, and waits until a running
 * desktop process has published a matching record. relaunch_desktop_shell spawns the launcher
 * detached with its output captured, then works in passes: it looks at the child first, then asks
 * shell_owner for a verified record, until one is accepted, an error occurs or the deadline
 * passes.
 */
#include "restart/relaunch.hpp"

#include <fmt/format.h>

#include "diagnostics.hpp"
#include "restart/restore.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/updater/wakeup.hpp"

namespace velloro::updater::restart {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using request::UpdateRequest;

namespace {

// The longest pause between two passes; the watches can end it sooner.
constexpr auto pass_interval = 100ms;

// The desktop program's own detached start, as the updater keeps it: without the official app's
// managed-service markers, leading a new session.
Result<void> configure_detached_service_command(platform::Command& command) {
    // Runs after apply_restart_environment, so the markers are gone even if that step has set
    // them.
    command.env_remove("CODEX_DESKTOP_MANAGED").env_remove("CODEX_SERVICE_OWNER");
    command.process_group(platform::ProcessGroupMode::NewSession);
    return {};
}

// On macOS resources is Tool.app/Contents/Resources, so the last candidate lies in
// Tool.app/Contents/Helpers, outside resources itself.
bool is_desktop_program(const fs::path& executable, const fs::path& resources) {
    const fs::path candidates[] = {
        resources / "libexec" / "velloro-shell",
        resources / "bin" / "velloro-shell",
        resources / "libexec/Velloro.app/Contents/MacOS/Velloro",
        resources / "../Helpers/Velloro.app/Contents/MacOS/Velloro",
    };
    for (const auto& candidate : candidates)
        if (same_path(executable, candidate)) return true;
    return false;
}

}  // namespace

// A record can outlive its process, and the process id can be reused. It therefore counts only
// when a live process matches it in identity and executable, and that executable belongs to this
// installation. A mismatch reads as no owner; only a failed read of the record is an error.
Result<std::optional<ShellOwner>> shell_owner(const UpdateRequest& request) {
    if (!request.data_directory) return std::nullopt;
    auto record = read_descriptor<ShellOwner>(*request.data_directory / "desktop-shell-ready.json");
    if (!record || !*record) return record;
    const ShellOwner& owner = **record;
    auto snapshot = platform::process_snapshot(owner.pid);
    if (!snapshot || !platform::same_process(*snapshot, owner) || !same_path(snapshot->executable, owner.executable))
        return std::nullopt;
    if (!is_desktop_program(owner.executable, request::resources_root(request.installation))) return std::nullopt;
    return record;
}

Result<void> relaunch_desktop_shell(const UpdateRequest& request, const std::optional<std::string>& expected_version,
                                    const std::optional<PreviousOwner>& previous, bool recovering,
                                    std::chrono::nanoseconds limit) {
    const fs::path launcher = request::launcher_path(request.installation);
    platform::Command command(launcher.string());
    command.arg("app");
    apply_restart_environment(command, request);
    if (!recovering) command.arg("--update-recovery");
    if (auto detached = configure_detached_service_command(command); !detached) return detached;
    auto log = diagnostics::capture(command, request.status_path, "desktop-shell-restart.log", recovering);
    if (!log) return std::unexpected(log.error());
    // As a lambda it reads the log only when a failure is reported, and so includes what the
    // launcher has written by then.
    auto details = [&] { return diagnostics::log_details(log->path, false); };
    auto child = command.spawn();
    // The child has its own copies after the spawn; closing these keeps the updater from holding
    // the log open throughout the wait.
    log->stdout_fd.reset();
    log->stderr_fd.reset();
    if (!child)
        return fail(fmt::format("Could not start Desktop Shell launcher {}: {}{}", platform::display_path(launcher),
                                child.error().display(), details()));

    // A pass also comes early when the record may have been replaced or the launcher ended.
    platform::updater::Wakeup change;
    if (request.data_directory) change.watch_directory(*request.data_directory);
    change.watch_process(child->id());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto status = child->try_wait();
        if (!status) return fail(status.error());
        // Success does not end the wait, because the launcher can exit before the desktop program
        // has published its record.
        if (*status && !(*status)->success())
            return fail(fmt::format("Desktop Shell restart exited with {}{}", (*status)->display(), details()));
        auto owner = shell_owner(request);
        if (!owner) return std::unexpected(owner.error());
        if (*owner) {
            bool launcher_ended = false;
            if (recovering) {
                auto again = child->try_wait();
                if (!again) return fail(again.error());
                launcher_ended = again->has_value();
            }
            // An owner counts when there was no previous one or when it is another process. During
            // recovery the previous process may have kept running, so it is accepted too once the
            // launcher has ended.
            const bool is_new = !previous || !platform::same_process(**owner, *previous) || (recovering && launcher_ended);
            if (is_new && (!expected_version || (*owner)->version == *expected_version)) return {};
        }
        // Tested after the checks, so even a zero limit gets one full pass, and a record that
        // arrives during the last pause still counts.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(fmt::format(
                "Desktop Shell did not publish a new ready record for the expected installation and version{}", details()));
        change.pause(pass_interval);
    }
}

}  // namespace velloro::updater::restart
