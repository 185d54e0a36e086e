/*
 * Runs apply::apply in the test process on an installation prepared by NpmUpdate, and checks what
 * an update leaves behind when it fails at different steps. A test first sets the request or the
 * behaviour of the launcher, the shell or npm, then calls run_apply, which writes the request,
 * gathers phases and standard error and, if asked, ends the launcher process on cue. The checks
 * compare the returned error, the progress lines, the phases, the launcher subcommands in order
 * and the versions running at the end.
 */
#include "apply.hpp"
#include "update_fixture.hpp"

using namespace updatertest;
namespace apply = velloro::updater::apply;

namespace {

using Clock = std::chrono::steady_clock;

// The outcome's error ends with the path of the updater log, whereas the progress lines in `err`
// leave that out.
struct Applied {
    velloro::updater::Result<void> outcome;
    std::string err;
    std::vector<std::string> phases;
};

// apply in this process, with the launcher process ended once the updater waits for it (unless
// `end_launcher` is false); `on_phase` sees each new phase too.
Applied run_apply(NpmUpdate& u, const apply::Waits& waits, bool end_launcher = true,
                  std::function<void(const std::string&)> on_phase = {}) {
    // Written only now, so changes a test makes to `u.request` have to come before this call.
    u.write_request();
    CapturedStderr err;
    // Must exist before apply starts, since the launcher process is ended from this callback; if
    // nothing ends it, apply gives up after `launcher_exit`.
    PhaseWatcher watcher(u.status, [&](const std::string& phase) {
        if (end_launcher && phase == "waiting-for-exit") u.end_launcher_process();
        if (on_phase) on_phase(phase);
    });
    auto outcome = apply::apply(u.request_file, waits);
    auto phases = watcher.stop();
    err.restore();
    return {std::move(outcome), err.text(), std::move(phases)};
}

std::string progress(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "velloro updater: " + line + "\n";
    return out;
}

const std::string starting =
    "starting update to 0.49.1 (npm, service_managed=false, restart_target=Desktop, restart_desktop_shell=true)";

// Short limits for the waits that tests let run out. `service_stop` stays at 10 s because no test
// here relies on it expiring.
constexpr apply::Waits short_waits{.launcher_exit = 1s, .handoff = 500ms, .service_stop = 10s, .restore = 1s, .relaunch = 1s};

}  // namespace

TEST(ApplySequence, ALauncherThatStaysAliveEndsTheUpdateWithoutTouchingTheServices) {
    NpmUpdate u;
    u.start_old_installation();
    u.start_launcher_process();
    const auto start = Clock::now();
    const auto run = run_apply(u, short_waits, /*end_launcher=*/false);
    const auto elapsed = Clock::now() - start;

    const std::string message = "Launcher did not exit before the update timeout; updater log: " + u.updater_log();
    EXPECT_EQ(run.outcome.error(), message);
    EXPECT_EQ(run.err, progress({starting, "preflight passed", "update failed: Launcher did not exit before the update timeout"}));
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "failed"}));
    // The lower bound shows that the full `launcher_exit` of 1 s was waited out, the upper one
    // that no long wait, such as the 10 s for the service stop, came after it.
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 5s);
    // "launch" and "app" come from setting up the old installation; a "stop-for-update" after them
    // would mean that the services were touched.
    EXPECT_EQ(u.launcher_subcommands(), (std::vector<std::string>{"launch", "app"}));
    EXPECT_TRUE(names_live(u.services().web));
}

TEST(ApplySequence, ARestoreThatFailsAfterTheInstallationIsRetriedAtTheNewVersion) {
    NpmUpdate u;
    u.start_old_installation();
    // The new installation's services announce the old version, which only a recovery at the version
    // installed before the update would accept.
    u.configure_launcher("host.version=0.49.0\nweb.version=0.49.0\n");
    u.start_launcher_process();
    const auto run = run_apply(u, short_waits);

    const std::string restore_failure = fmt::format(
        "velloro services did not become ready after restart (Shared Host owner or version did not match); log: {}",
        u.log_of("restart-service.log"));
    // The same text appears twice: the recovery asks for 0.49.1 just as the restore did, and the
    // services still announce 0.49.0.
    EXPECT_EQ(run.outcome.error(), fmt::format("{}; service recovery failed: {}; updater log: {}", restore_failure,
                                               restore_failure, u.updater_log()));
    EXPECT_EQ(run.err, progress({starting, "preflight passed", "handoff acknowledged; stopping services",
                                 "services stopped; starting installation", "installation completed; restarting services",
                                 "update failed: " + restore_failure, "attempting service recovery",
                                 "service recovery failed: " + restore_failure}));
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "installing", "restarting", "failed"}));
    // The last two launches are the restore and its single retry.
    EXPECT_EQ(u.launcher_subcommands(), (std::vector<std::string>{"launch", "app", "stop-for-update", "launch", "launch"}));
}

TEST(ApplySequence, WithoutAKnownPreviousVersionTheRecoveryAcceptsAnyVersion) {
    // Makes the installation step fail with npm's E404, so that a recovery has to follow.
    NpmUpdate u({"--no-tarball", "@velloro/cli-linux-x64@0.49.1"});
    u.start_old_installation();
    // The installed release cannot be identified: its services then announce a version of their own.
    write_text(u.nested / "app/velloro-distribution.json", "{}");
    u.request["restart_desktop_shell"] = false;
    u.start_launcher_process();
    const auto run = run_apply(u, short_waits);

    const std::string install_failure =
        fmt::format("npm update failed with exit status: 1; npm error code E404; log: {}", u.log_of("npm-install.log"));
    EXPECT_EQ(run.outcome.error(),
              fmt::format("{}; service recovery succeeded; updater log: {}", install_failure, u.updater_log()));
    EXPECT_EQ(run.err, progress({"starting update to 0.49.1 (npm, service_managed=false, restart_target=Desktop, "
                                 "restart_desktop_shell=false)",
                                 "preflight passed", "handoff acknowledged; stopping services",
                                 "services stopped; starting installation", "update failed: " + install_failure,
                                 "attempting service recovery", "service recovery succeeded"}));
    // The recovery reports no phase of its own here: "failed" comes straight after "installing".
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "installing", "failed"}));
    // A known previous version would have to match what the services announce; with none known, a
    // version that is neither 0.49.0 nor 0.49.1 is accepted.
    EXPECT_EQ(u.services().host.at("version"), "standin");
}

TEST(ApplySequence, AFailedDesktopRelaunchIsNotFollowedByAServiceRecovery) {
    NpmUpdate u;
    u.start_old_installation();
    // Keeps the ready record from being published, so the relaunch wait of 1 s runs out.
    u.configure_shell("shell.publish=0\n");
    u.start_launcher_process();
    const auto run = run_apply(u, short_waits);

    const std::string relaunch_failure = fmt::format(
        "Desktop Shell did not publish a new ready record for the expected installation and version; log: {}",
        u.log_of("desktop-shell-restart.log"));
    EXPECT_EQ(run.outcome.error(), relaunch_failure + "; updater log: " + u.updater_log());
    EXPECT_EQ(run.err, progress({starting, "preflight passed", "handoff acknowledged; stopping services",
                                 "services stopped; starting installation", "installation completed; restarting services",
                                 "relaunching desktop shell", "update failed: " + relaunch_failure}));
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "installing", "restarting", "failed"}));
    // There is one "launch" after the stop, not two: the services already run at the new version,
    // so a failed shell leaves nothing for a service recovery to do.
    EXPECT_EQ(u.launcher_subcommands(), (std::vector<std::string>{"launch", "app", "stop-for-update", "launch", "app"}));
    EXPECT_EQ(u.services().web.at("version"), "0.49.1");
}

TEST(ApplySequence, AFailedServiceStopIsRecoveredAtTheInstalledVersion) {
    NpmUpdate u;
    u.start_old_installation();
    // The doubled backslash puts an escaped line feed into the setting's value, which ends the
    // command's stderr text; the last \n ends the setting's own line.
    u.configure_launcher("stop-for-update.exit=3\nstop-for-update.stderr=velloro: the Web service is busy\\n\n");
    u.start_launcher_process();
    const auto run = run_apply(u, short_waits);

    // The command's stderr is carried over with its line feed, so the outcome has a line break
    // before "; service recovery succeeded".
    const std::string stop_failure = "pre-update service shutdown failed (exit status: 3): velloro: the Web service is busy\n";
    EXPECT_EQ(run.outcome.error(), stop_failure + "; service recovery succeeded; updater log: " + u.updater_log());
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "restarting", "failed"}));
    EXPECT_NE(run.err.find("velloro updater: desktop shell recovery succeeded\n"), std::string::npos) << run.err;
    // Nothing was installed, so the services and the desktop shell have to come back at 0.49.0,
    // not at the requested 0.49.1.
    EXPECT_EQ(u.services().web.at("version"), "0.49.0");
    EXPECT_EQ(u.desktop().at("version"), "0.49.0");
}

TEST(ApplySequence, AServiceManagedUpdateHoldsItsRegistrationUntilItEnds) {
    NpmUpdate u;
    u.start_old_installation();
    u.request["service_managed"] = true;
    u.start_launcher_process();
    // apply runs in this process, so its registration is filed under the test's own pid.
    const fs::path registrations = fs::path(std::getenv("HOME")) / ".velloro/independent-processes";
    std::vector<std::string> registered_while_waiting;
    // No lock is ever handed over.
    const auto run = run_apply(u, short_waits, false, [&](const std::string& phase) {
        if (phase == "waiting-for-exit") registered_while_waiting = entries_starting_with(registrations, std::to_string(::getpid()) + "-");
    });
    // The launcher is left running as well, yet the error names the lock: a service-managed update
    // gives up on the handover before it complains about the launcher's exit.
    EXPECT_EQ(run.outcome.error(),
              "active update lock was not transferred to the Updater before timeout; updater log: " + u.updater_log());
    EXPECT_EQ(registered_while_waiting.size(), 1u);
    // The registration has to go on the failure path too, or it would outlive the update.
    EXPECT_EQ(entries_starting_with(registrations, std::to_string(::getpid()) + "-"), std::vector<std::string>{});
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "failed"}));
}
