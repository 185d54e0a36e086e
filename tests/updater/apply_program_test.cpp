/*
 * Runs the updater as a real process against an npm installation of 0.49.0 and checks what can be
 * seen from outside: exit code, stderr or log lines, the phases of the status file, the launcher
 * calls and the ready records of the services. A test builds an NpmUpdate, starts the old
 * installation if it needs one, edits the request, runs the update and compares. The request has
 * to be complete before the run, and a record that the update replaces has to be read before it.
 * The refused PID and the timeout fail before the services are stopped, so there the launcher log
 * shows only the calls that started 0.49.0.
 */
#include "updater_program_support.hpp"

using namespace updatertest;

namespace {

// The program each launcher call ran, as the launcher stand-in logged it.
std::vector<std::pair<std::string, std::string>> launcher_runs(const NpmUpdate& u) {
    // A run counts only when it has a subcommand; `__linger` is left out because it merely keeps a
    // launcher process alive for the update to wait on. The program path stays beside the
    // subcommand, so that {old, "launch"} and {new, "launch"} differ.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : read_json_lines(u.launcher_log)) {
        // `at` throws when a logged line has no argv, which fails the test instead of silently
        // dropping the run.
        const auto argv = line.at("argv").get<std::vector<std::string>>();
        if (argv.size() > 1 && argv[1] != "__linger") out.emplace_back(argv[0], argv[1]);
    }
    return out;
}

std::vector<std::string> hidden_files(const fs::path& dir) { return entries_starting_with(dir, "."); }

}  // namespace

TEST(UpdaterProgram, AnNpmUpdateRestoresTheServicesAndRelaunchesTheDesktopAtTheNewVersion) {
    NpmUpdate u;
    u.configure_launcher("stop-for-update.stdout=stopped web and host\\n\n");
    u.start_old_installation();
    // Read now, because the relaunched desktop program replaces this record. The old one is needed
    // afterwards to show that a new process runs and the old process has gone.
    const auto old_desktop = u.desktop();
    u.start_launcher_process();
    const auto run = run_update(u);

    EXPECT_EQ(run.code, 0) << run.err;
    // Compared whole, so an extra, missing or reordered line fails the test.
    EXPECT_EQ(run.err, progress({"starting update to 0.49.1 (npm, service_managed=false, restart_target=Desktop, "
                                 "restart_desktop_shell=true)",
                                 "preflight passed", "handoff acknowledged; stopping services",
                                 "services stopped; starting installation", "installation completed; restarting services",
                                 "relaunching desktop shell", "update succeeded"}));
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "installing", "restarting", "succeeded"}));
    // The time is the one field that changes from run to run, and it reads 0 here. The text is
    // compared byte for byte, so it also fixes the key order, the closing line break and the
    // absence of an error key.
    EXPECT_EQ(u.status_without_time(), R"({"schemaVersion":1,"version":"0.49.1","installation":"npm","phase":"succeeded",)"
                                       R"("updatedAt":0,"serviceStopOutput":"stopped web and host\n"})"
                                       "\n");

    // The old launcher stopped the services; the new one brought them and the desktop program back.
    const std::string old_launcher = u.old_launcher().string(), new_launcher = u.new_launcher().string();
    // The first two calls come from starting 0.49.0, before the update. The old launcher then
    // stops the services while its files are still there, and after the installation only the new
    // path is called, services first and desktop program second.
    EXPECT_EQ(launcher_runs(u), (std::vector<std::pair<std::string, std::string>>{{old_launcher, "launch"},
                                                                                   {old_launcher, "app"},
                                                                                   {old_launcher, "stop-for-update"},
                                                                                   {new_launcher, "launch"},
                                                                                   {new_launcher, "app"}}));
    const auto services = u.services();
    // The version alone is not enough: each script must also lie under top_level, so a service
    // still running from the nested copy would fail on its path.
    for (const auto& [record, script] : {std::pair{services.host, "host-runtime.mjs"}, std::pair{services.web, "web-server.mjs"}}) {
        EXPECT_EQ(record.at("version"), "0.49.1");
        EXPECT_EQ(record.at("runtime"), (u.top_level / "app" / script).string());
        EXPECT_TRUE(names_live(record));
    }
    const auto desktop = u.desktop();
    EXPECT_EQ(desktop.at("version"), "0.49.1");
    EXPECT_EQ(desktop.at("executable"), (u.top_level / "libexec/velloro-shell").string());
    EXPECT_NE(desktop.at("pid"), old_desktop.at("pid"));
    EXPECT_TRUE(names_live(desktop));
    EXPECT_FALSE(names_live(old_desktop));

    // Nothing of the update's own is left behind.
    EXPECT_EQ(hidden_files(u.status_dir()), std::vector<std::string>{});
    EXPECT_EQ(hidden_files(u.data), std::vector<std::string>{});
    // The nested directory held 0.49.0; the new version lives in top_level, so the old copy has to
    // be gone.
    EXPECT_FALSE(fs::exists(u.nested));
}

TEST(UpdaterProgram, AMissingPlatformTarballIsRecoveredAtTheVersionInstalledBefore) {
    // The platform package of 0.49.1 cannot be fetched, so npm fails with E404 when the services
    // are already stopped. That is why this failure needs a recovery and a refused PID does not.
    NpmUpdate u({"--no-tarball", "@velloro/cli-linux-x64@0.49.1"});
    u.start_old_installation();
    u.start_launcher_process();
    const auto run = run_update(u);

    // The message joins the cause, the npm log, the outcome of the recovery and the updater log.
    // The progress line for the failure is printed before the recovery has run, so below it is cut
    // at "; service recovery" and ends with the path of the npm log.
    const std::string message = fmt::format(
        "npm update failed with exit status: 1; npm error code E404; log: {}; service recovery succeeded; updater log: {}",
        u.log_of("npm-install.log"), u.updater_log());
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, progress({"starting update to 0.49.1 (npm, service_managed=false, restart_target=Desktop, "
                                 "restart_desktop_shell=true)",
                                 "preflight passed", "handoff acknowledged; stopping services",
                                 "services stopped; starting installation",
                                 "update failed: " + message.substr(0, message.find("; service recovery")),
                                 "attempting service recovery", "service recovery succeeded",
                                 "desktop shell recovery succeeded", message}));
    // `restarting` follows a failed `installing` because the recovery starts the old services
    // again. `failed` comes last, so its error can already name the outcome of the recovery.
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "installing", "restarting", "failed"}));
    auto status = nlohmann::json::parse(u.status_text());
    EXPECT_EQ(status.at("phase"), "failed");
    EXPECT_EQ(status.at("error"), message);

    // The services and the desktop program of 0.49.0 run again from where they were installed.
    const auto services = u.services();
    for (const auto& record : {services.host, services.web}) {
        EXPECT_EQ(record.at("version"), "0.49.0");
        EXPECT_TRUE(fs::path(record.at("runtime").get<std::string>()).string().starts_with(u.nested.string()));
        EXPECT_TRUE(names_live(record));
    }
    EXPECT_EQ(u.desktop().at("version"), "0.49.0");
    EXPECT_EQ(u.desktop().at("executable"), (u.nested / "libexec/velloro-shell").string());
    EXPECT_TRUE(names_live(u.desktop()));
    // The same five subcommands as in a successful update, but here the last two are the recovery
    // bringing 0.49.0 back.
    EXPECT_EQ(u.launcher_subcommands(), (std::vector<std::string>{"launch", "app", "stop-for-update", "launch", "app"}));
}

TEST(UpdaterProgram, ALauncherPidThatRunsAnotherProgramIsRefused) {
    NpmUpdate u;
    u.start_old_installation();
    // `sleep` is a live process with a valid PID but another executable, so only the comparison
    // with the expected launcher can refuse it. Sixty seconds keep it alive while the updater
    // looks.
    auto other = velloro::platform::Command("sleep").arg("60").spawn();
    ASSERT_TRUE(other);
    u.request["wait_pid"] = other->id();
    const auto run = run_update(u);

    const std::string message = fmt::format("refusing update because PID {} is not the expected Launcher; updater log: {}",
                                            other->id(), u.updater_log());
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, progress({"starting update to 0.49.1 (npm, service_managed=false, restart_target=Desktop, "
                                 "restart_desktop_shell=true)",
                                 "preflight passed", "update failed: " + message.substr(0, message.find("; updater log")),
                                 message}));
    // There is no `waiting-for-exit`, because the PID is checked before that phase is written.
    // Nothing has been stopped yet, so the message has no recovery part either.
    EXPECT_EQ(run.phases, std::vector<std::string>{"failed"});
    EXPECT_EQ(u.launcher_subcommands(), (std::vector<std::string>{"launch", "app"}));
    EXPECT_TRUE(names_live(u.services().web));
}

TEST(UpdaterProgram, AServiceManagedUpdateIsHandedOverByTheLauncher) {
    NpmUpdate u;
    u.run_launcher({"web", "--background", "--update-recovery", "--data", u.data.string()});
    // With --background the launcher can return before the service is up, so the test waits for
    // the ready file before it updates.
    ASSERT_TRUE(eventually([&] { return fs::exists(u.data / "web-service-ready.json"); }, 20s));
    u.request["service_managed"] = true;
    u.request["restart_target"] = "web";
    u.request["restart_desktop_shell"] = false;
    u.request.erase("wait_executable");  // the launcher names itself
    // This test does not go through run_update, so it writes the request itself, after the last
    // change to it: the launcher is given only the path of the file.
    u.write_request();
    u.configure_launcher(fmt::format("update.request={}\nupdate.updater={}\nupdate.handoff_ms=300\n", u.request_file.string(),
                                     updater_program.string()));
    // Started before the launcher, or the first phases could pass unseen.
    PhaseWatcher watcher(u.status);
    auto out = velloro::platform::Command(u.old_launcher().string()).arg("update").output();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success()) << read_text(u.updater_log());
    EXPECT_EQ(watcher.stop(), (std::vector<std::string>{"waiting-for-exit", "installing", "restarting", "succeeded"}));
    // The launcher starts the updater here, so the progress is read from the updater's log and not
    // from a captured stderr.
    EXPECT_EQ(read_text(u.updater_log()),
              progress({"starting update to 0.49.1 (npm, service_managed=true, restart_target=Web, restart_desktop_shell=false)",
                        "preflight passed", "handoff acknowledged; stopping services", "services stopped; starting installation",
                        "installation completed; restarting services", "update succeeded"}));
    EXPECT_EQ(u.services().web.at("version"), "0.49.1");
    // The second `web` is the restart after the installation. No `app` appears, since the request
    // turned the desktop restart off.
    EXPECT_EQ(u.launcher_subcommands(), (std::vector<std::string>{"web", "update", "stop-for-update", "web"}));
}

TEST(UpdaterProgram, AStatusFileThatCannotBeWrittenStillEndsWithTheFullMessage) {
    NpmUpdate u;
    // `blocked` is a regular file, so no directory can be made beneath it and the status file
    // fails with ENOTDIR, which is 20 on Linux. Unlike a denied permission, this stops root as
    // well.
    write_text(u.dir.path() / "blocked", "");
    u.request["status_path"] = (u.dir.path() / "blocked/update/status.json").string();
    u.start_launcher_process();
    const auto run = run_update(u);

    const std::string error = "Not a directory (os error 20)";
    EXPECT_EQ(run.code, 1);
    // The same error appears three times: as the cause, as the failure to record that cause, and
    // in the final message. The second must not replace the first or keep the last from being
    // printed.
    EXPECT_TRUE(run.err.ends_with(progress({"preflight passed", "update failed: " + error, "failed to write failed status: " + error,
                                            error + "; updater log: " + (u.dir.path() / "blocked/update/updater.log").string()})))
        << run.err;
}

// The one test that waits out a limit of the update in full.
TEST(UpdaterProgram, ALauncherThatNeverExitsTimesOutAfterThreeMinutes) {
    NpmUpdate u;
    u.start_old_installation();
    u.start_launcher_process();
    const auto start = std::chrono::steady_clock::now();
    // The launcher is left alive, so the wait for its exit can end only at the limit.
    const auto run = run_update(u, /*end_launcher=*/false);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const std::string message = "Launcher did not exit before the update timeout; updater log: " + u.updater_log();
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err.ends_with(progress({"preflight passed", "update failed: Launcher did not exit before the update timeout",
                                            message})))
        << run.err;
    EXPECT_EQ(run.phases, (std::vector<std::string>{"waiting-for-exit", "failed"}));
    // The lower bound shows that the full three minutes were waited, and the upper one leaves ten
    // seconds for start and shutdown: a run of 179 or 191 seconds fails.
    EXPECT_GE(elapsed, 180s);
    EXPECT_LT(elapsed, 190s);
    // The wait comes before the stop, so a launcher that stays leaves the old services running and
    // there is nothing to recover.
    EXPECT_EQ(u.launcher_subcommands(), (std::vector<std::string>{"launch", "app"}));
    EXPECT_TRUE(names_live(u.services().web));
}
