/*
 * Starts the real updater against a fixture installation, waits until one chosen moment of the
 * update has come, kills the process there and looks at what it leaves behind. Each parameter
 * carries its fixture settings and a predicate; the test body polls the status file, the recorded
 * launcher calls and the process table and feeds all three to that predicate. After the kill, the
 * status file must still parse as a whole record and the processes the updater had started in its
 * own session must end without help.
 */
#include "updater_program_support.hpp"

using namespace updatertest;

namespace {

// A moment of an update at which the updater is killed, and how the test makes it last.
struct KillPoint {
    const char* name;
    std::vector<std::string> registry;
    std::string launcher_config;
    std::string shell_config;
    bool end_launcher;
    // Whether the moment has come, from the status file's phase, the launcher's calls so far and the
    // number of the updater's own processes.
    std::function<bool(const std::string& phase, const std::vector<std::vector<std::string>>& calls, std::size_t own)> reached;
};

std::ostream& operator<<(std::ostream& out, const KillPoint& p) { return out << p.name; }

std::size_t count_of(const std::vector<std::vector<std::string>>& calls, const std::string& subcommand) {
    // The subcommand is the second word of a recorded call, so a call with fewer than two words is
    // skipped before index 1 is read.
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.size() > 1 && c[1] == subcommand; }));
}

// A file that is missing, does not parse or has no phase yields an empty string, so the polling
// loop takes it as "not there yet" and tries again instead of failing.
std::string phase_of(const fs::path& status) {
    try {
        return nlohmann::json::parse(read_text(status)).at("phase");
    } catch (const std::exception&) {
        return "";
    }
}

// The updater's own processes: its descendants in its session (the services and the relaunched
// desktop program lead sessions of their own, and are meant to outlive it).
std::vector<velloro::platform::ProcessSnapshot> own_processes(pid_t updater) {
    auto all = velloro::platform::process_snapshots();
    std::vector<velloro::platform::ProcessSnapshot> own;
    // Without a process table the list is empty, which a predicate asking for `own > 0` reads as a
    // moment not reached.
    if (!all) return own;
    for (const auto& p : velloro::platform::descendant_snapshots({static_cast<std::uint32_t>(updater)}, *all))
        if (session_of(static_cast<pid_t>(p.pid)) == session_of(updater)) own.push_back(p);
    return own;
}

class KilledUpdate : public ::testing::TestWithParam<KillPoint> {};

}  // namespace

TEST_P(KilledUpdate, LeavesAStatusFileThatReadsAndNoProcessOfItsOwn) {
    const KillPoint& point = GetParam();
    NpmUpdate u(point.registry);
    u.start_old_installation();
    u.configure_launcher(point.launcher_config);
    u.configure_shell(point.shell_config);
    u.start_launcher_process();
    u.write_request();

    velloro::platform::UniqueFd fd;
    auto updater = updater_command({"apply", "--request", u.request_file.string()}, u.dir.path() / "stderr", fd).spawn();
    // The child has its own copy of the standard error descriptor once it is spawned, so the
    // test's copy can go.
    fd.reset();
    ASSERT_TRUE(updater);
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        const std::string phase = phase_of(u.status);
        // The status file is read before the launcher is ended, so the updater is known to have
        // got as far as waiting for it. With `end_launcher` false the update stays in this phase.
        if (point.end_launcher && phase == "waiting-for-exit") u.end_launcher_process();
        reached = point.reached(phase, u.launcher_calls(), own_processes(updater->id()).size());
        auto ended = updater->try_wait();
        // An updater that has already exited can't be killed at the chosen moment, so the test
        // stops here with the updater's standard error as the explanation.
        ASSERT_TRUE(ended && !*ended) << "the update ended before " << point.name << ": " << read_text(u.dir.path() / "stderr");
        if (!reached) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reached) << point.name;

    // Taken before the kill: once the updater is dead its children get another parent, and they
    // could no longer be found as its descendants.
    const auto own = own_processes(updater->id());
    ASSERT_TRUE(updater->kill());
    ASSERT_TRUE(updater->wait());

    // The last record stands whole.
    const auto status = nlohmann::json::parse(u.status_text());
    EXPECT_EQ(status.at("schemaVersion"), 1);
    EXPECT_EQ(status.at("version"), "0.49.1");
    EXPECT_EQ(status.at("installation"), "npm");
    const std::string phase = status.at("phase");
    EXPECT_TRUE(phase == "waiting-for-exit" || phase == "installing" || phase == "restarting") << phase;
    EXPECT_TRUE(u.status_text().ends_with("}\n"));

    // What it had started in its own session ends by itself.
    for (const auto& p : own)
        EXPECT_TRUE(eventually([&] { return !names_live({{"pid", p.pid}, {"started_at_micros", p.started_at_micros}}); }, 20s))
            << point.name << ": " << p.executable << " (" << p.pid << ") still runs";
}

INSTANTIATE_TEST_SUITE_P(
    UpdaterProgram, KilledUpdate,
    ::testing::Values(
        KillPoint{"WaitingForTheLauncher", {}, "", "", false,
                  [](const std::string& phase, const auto&, std::size_t) { return phase == "waiting-for-exit"; }},
        // With the stop command and with npm running.
        KillPoint{"StoppingTheServices", {}, "stop-for-update.delay_ms=1500\n", "", true,
                  [](const std::string&, const auto& calls, std::size_t own) {
                      // The recorded call alone is not enough; a process in the updater's session
                      // must also be running, so that the kill comes while the stop command is at
                      // work.
                      return count_of(calls, "stop-for-update") == 1 && own > 0;
                  }},
        KillPoint{"Installing", {}, "", "", true,
                  [](const std::string& phase, const auto&, std::size_t own) { return phase == "installing" && own > 0; }},
        KillPoint{"RestoringTheServices", {}, "web.record_delay_ms=1500\n", "", true,
                  [](const std::string& phase, const auto& calls, std::size_t) {
                      return phase == "restarting" && count_of(calls, "launch") == 2;
                  }},
        KillPoint{"RelaunchingTheDesktop", {}, "", "shell.record_delay_ms=1500\n", true,
                  [](const std::string&, const auto& calls, std::size_t) { return count_of(calls, "app") == 2; }},
        KillPoint{"Recovering", {"--no-tarball", "@velloro/cli-linux-x64@0.49.1"}, "web.record_delay_ms=1500\n", "", true,
                  [](const std::string&, const auto& calls, std::size_t) { return count_of(calls, "launch") == 2; }}),
    [](const auto& info) { return std::string(info.param.name); });
