/*
 * Carries out one local update from a request file. `apply` parses the request and hands it to an
 * `Update`, whose `steps` go in a fixed order: checks that change no service, the wait for the
 * launcher, service stop, installation, service restore and desktop relaunch. Each step returns a
 * result, and the first error leaves `steps` for `recover_and_report`, which uses the flags and
 * the recovery version set on the way to decide whether to bring services back and at which
 * version.
 */
#include "apply.hpp"

#include <fmt/format.h>
#include <optional>
#include <string>

#include "console.hpp"
#include "install/distribution.hpp"
#include "install/install.hpp"
#include "paths.hpp"
#include "request.hpp"
#include "restart/relaunch.hpp"
#include "restart/restore.hpp"
#include "services.hpp"
#include "status.hpp"
#include "handoff.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/updater/independent_service.hpp"
#include "velloro/platform/updater/wakeup.hpp"

namespace velloro::updater::apply {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using request::UpdateRequest;

namespace {

constexpr auto launcher_poll = 100ms;

// Follows links to the real path, and fails if the path does not exist; two names for one file
// thus become comparable.
Result<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) return fail(platform::IoError::from_errno(ec.value()));
    return c;
}

// The values one update carries from step to step.
class Update {
public:
    Update(UpdateRequest request, const Waits& waits) : request_(std::move(request)), waits_(waits) {}

    // A failure stays a failure even when the recovery works: the recovery only changes the
    // services and the message, never the result.
    Result<void> run() {
        if (auto done = steps(); !done) return recover_and_report(done.error());
        console::line("update succeeded");
        return {};
    }

private:
    // Once the service stop has returned its output, each later record carries it too, including
    // the final failed one.
    Result<void> record(std::string_view phase, std::optional<std::string_view> error = std::nullopt) {
        std::optional<std::string_view> output;
        if (stop_output_) output = *stop_output_;
        return status::write_status(request_, phase, error, output);
    }

    // A pid alone proves little, since the system may have given it to another process. The
    // program behind it is therefore compared with the executable named in the request, both as
    // resolved paths, before the update waits for that process.
    Result<void> check_launcher() const {
        const std::uint32_t pid = request_.wait_pid;
        if (!platform::process_exists(static_cast<std::int32_t>(pid)))
            return fail("Launcher exited before the background Updater started");
        auto expected = resolved(request_.wait_executable);
        if (!expected) return std::unexpected(expected.error());
        auto running = platform::updater::process::process_executable_path(pid);
        if (!running) return fail(running.error());
        auto actual = resolved(*running);
        if (!actual) return std::unexpected(actual.error());
        if (!request::same_executable(*expected, *actual))
            return fail(fmt::format("refusing update because PID {} is not the expected Launcher", pid));
        return {};
    }

    Result<void> wait_for_launcher() const {
        // A launcher that is service managed is not waited out by pid; the update goes on when the
        // lock file names this process as owner.
        if (request_.service_managed) return handoff::wait_for_ownership(request_.status_path, waits_.handoff);
        const auto start = std::chrono::steady_clock::now();
        platform::updater::Wakeup launcher_end;
        launcher_end.watch_process(static_cast<pid_t>(request_.wait_pid));
        // The loop condition, not the wakeup, decides that the launcher is gone, so the wakeup can
        // only shorten a pause and a missed one costs no correctness.
        while (platform::process_exists(static_cast<std::int32_t>(request_.wait_pid))) {
            if (std::chrono::steady_clock::now() - start >= waits_.launcher_exit)
                return fail("Launcher did not exit before the update timeout");
            launcher_end.pause(launcher_poll);
        }
        return {};
    }

    Result<void> steps() {
        auto layout = install::preflight(request_);
        if (!layout) return std::unexpected(layout.error());
        console::line("preflight passed");
        if (std::holds_alternative<request::NpmInstallation>(request_.installation)) {
            // Unknown when it cannot be read: the recovery then accepts any version.
            if (auto v = install::installed_version(request::resources_root(request_.installation), "npm")) recovery_version_ = *v;
        }
        // The desktop owner is looked up while the launcher still runs; its start time and pid are
        // kept so that the later relaunch can be told which owner came before.
        auto owner = restart::shell_owner(request_);
        if (!owner) return std::unexpected(owner.error());
        if (*owner) previous_owner_ = restart::PreviousOwner{(*owner)->started_at_micros, (*owner)->pid};
        if (auto checked = check_launcher(); !checked) return checked;
        // The first status record follows the checks, so a reader who sees this phase knows that
        // the launcher was accepted and may now end.
        if (auto w = record("waiting-for-exit"); !w) return w;
        if (auto waited = wait_for_launcher(); !waited) return waited;

        console::line("handoff acknowledged; stopping services");
        // Set before the stop is tried, because a stop that fails or times out may already have
        // ended some services, and those need the recovery too.
        services_touched_ = true;
        auto stopped = services::stop_with_timeout(request_, waits_.service_stop);
        if (!stopped) return std::unexpected(stopped.error());
        stop_output_ = std::move(*stopped);
        console::line("services stopped; starting installation");
        if (auto w = record("installing"); !w) return w;
        if (auto installed = install::install(request_, *layout); !installed) return installed;
        // From here on a recovery aims at the new version. For a move from 1.0 to 1.1, a failed
        // install recovers at 1.0, while a failed restore after the install recovers at 1.1.
        recovery_version_ = request_.version;

        console::line("installation completed; restarting services");
        if (auto w = record("restarting"); !w) return w;
        if (auto restored = restart::restore(request_, request_.version, waits_.restore); !restored) return restored;
        if (request_.restart_desktop_shell) {
            console::line("relaunching desktop shell");
            auto relaunched =
                restart::relaunch_desktop_shell(request_, request_.version, previous_owner_, false, waits_.relaunch);
            if (!relaunched) {
                // The services are already back at this point, so the flag keeps
                // `recover_and_report` from restoring them a second time.
                relaunch_stage_ = true;
                return relaunched;
            }
        }
        if (auto w = record("succeeded"); !w) {
            relaunch_stage_ = true;
            return w;
        }
        return {};
    }

    // Adds the outcome of each recovery step to the original error, which stays first in the
    // message. Recovery is skipped if no service was touched or if only the relaunch or the final
    // record failed. The desktop program is tried only after the services are back, and its
    // failure is added without undoing them.
    Result<void> recover_and_report(std::string message) {
        console::line("update failed: " + message);
        if (services_touched_ && !relaunch_stage_) {
            console::line("attempting service recovery");
            if (auto restored = restart::restore(request_, recovery_version_, waits_.restore); !restored) {
                console::line("service recovery failed: " + restored.error());
                message += "; service recovery failed: " + restored.error();
            } else {
                console::line("service recovery succeeded");
                message += "; service recovery succeeded";
                if (request_.restart_desktop_shell) {
                    (void)record("restarting");
                    auto relaunched = restart::relaunch_desktop_shell(request_, recovery_version_, previous_owner_, true,
                                                                      waits_.relaunch);
                    if (!relaunched) {
                        console::line("desktop shell recovery failed: " + relaunched.error());
                        message += "; desktop shell recovery failed: " + relaunched.error();
                    } else {
                        console::line("desktop shell recovery succeeded");
                    }
                }
            }
        }
        // The launcher keeps the updater's standard error there, beside the status file.
        const fs::path log = paths::parent_of(request_.status_path).value_or(request_.status_path) / "updater.log";
        message += "; updater log: " + platform::display_path(log);
        // If even this record can't be written, the error goes to standard error and the composed
        // message is still returned, so the caller sees the first cause.
        if (auto w = record("failed", message); !w) console::line("failed to write failed status: " + w.error());
        return fail(std::move(message));
    }

    UpdateRequest request_;
    // Kept by reference, so the object must not outlive the caller's limits; `apply` builds and
    // runs it in a single expression.
    const Waits& waits_;
    // Empty until the installed npm version has been read or the installation has succeeded.
    std::optional<std::string> recovery_version_;
    std::optional<restart::PreviousOwner> previous_owner_;
    std::optional<std::string> stop_output_;
    bool services_touched_ = false;
    bool relaunch_stage_ = false;
};

}  // namespace

// A request that can't be parsed or a failed registration returns before an `Update` exists, so
// neither writes a status record nor starts a recovery.
Result<void> apply(const fs::path& request_path, const Waits& waits) {
    auto request = request::parse(request_path);
    if (!request) return std::unexpected(request.error());
    console::line(fmt::format("starting update to {} ({}, service_managed={}, restart_target={}, restart_desktop_shell={})",
                              request->version, request::kind_name(request->installation), request->service_managed,
                              request::display(request->restart_target), request->restart_desktop_shell));
    // Held until the update ends, so that the service stop never counts or stops this process.
    std::optional<platform::updater::independent_service::IndependentServiceRegistration> registration;
    if (request->service_managed) {
        auto registered = platform::updater::independent_service::register_independent_service();
        if (!registered) return fail(registered.error());
        registration.emplace(std::move(*registered));
    }
    return Update(std::move(*request), waits).run();
}

}  // namespace velloro::updater::apply
