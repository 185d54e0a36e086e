// The managed remote listener: started detached, reused, stopped by the terminate mode; a foreign
// owner of the socket is never signalled.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "shim_program_support.hpp"
#include "velloro/platform/unix_socket.hpp"

using namespace shimtest;

namespace {

// The URL carries no path, so the shim chooses the socket itself: the one under CODEX_HOME that
// Remote::socket spells out.
const std::vector<std::string> listener_args{"app-server", "--listen", "unix://"};

// The socket path must match the one the shim derives from CODEX_HOME. As each test has its own
// CODEX_HOME, it can't find the listener of another test.
struct Remote {
    TempDir dir;
    fs::path codex_home = dir.path() / "codex-home";
    fs::path socket = codex_home / "app-server-control" / "app-server-control.sock";

    Env env() const {
        Env e = base_env();
        e["VELLORO_REMOTE_SSH_MANAGED"] = "1";
        e["VELLORO_STOCK_CODEX_PATH"] = codex;
        e["VELLORO_DATA_DIR"] = dir.path() / "data";
        e["CODEX_HOME"] = codex_home;
        e["CODEX_STANDIN_LISTEN"] = "1";
        e["STANDIN_CODEX_LOG"] = dir.path() / "codex.log";
        return e;
    }
    // Everything that identifies the listener is on the command line, so the terminate mode also
    // works with base_env() and no VELLORO_ variables.
    std::vector<std::string> terminate_args() const {
        return {"--velloro-remote-terminate", "stock", "--socket", socket.native(), "--stock-codex", codex.native(),
                "--node", codex.native(), "--host-runtime", codex.native()};
    }
};

// Keeps the entries logged in the CLI role. The size of the result is the number of CLI starts,
// which is how the tests tell reuse from a new start.
std::vector<nlohmann::json> listeners(const fs::path& log) {
    std::vector<nlohmann::json> out;
    for (auto& l : read_json_lines(log))
        if (l["role"] == "cli") out.push_back(l);
    return out;
}

}  // namespace

TEST(ShimListener, StartsDetachedIsReusedAndIsTerminated) {
    Remote r;
    // That this returns at all is part of the test: finish() joins the readers of both output
    // pipes, so a listener that had kept the caller's stdout or stderr would hold it up.
    auto started = run_shim(listener_args, r.env());
    ASSERT_EQ(started.code, 0) << started.err;
    EXPECT_TRUE(fs::exists(r.socket));
    auto first = listeners(r.dir.path() / "codex.log");
    ASSERT_EQ(first.size(), 1u);
    const pid_t cli = first[0]["pid"];
    // The CLI's parent is the shim that supervises it, not the shim started above, which has
    // already ended.
    const pid_t supervisor = first[0]["ppid"];
    EXPECT_TRUE(alive(cli));
    // The supervising shim leads a session of its own, outside the starting invocation.
    auto supervisor_log = velloro::platform::process_snapshot(static_cast<std::uint32_t>(supervisor));
    ASSERT_TRUE(supervisor_log);
    // A process whose session ID equals its own PID is the session leader.
    EXPECT_EQ(::getsid(supervisor), supervisor);

    auto reused = run_shim(listener_args, r.env());
    EXPECT_EQ(reused.code, 0) << reused.err;
    EXPECT_EQ(listeners(r.dir.path() / "codex.log").size(), 1u);  // nothing new started

    auto terminated = run_shim(r.terminate_args(), base_env());
    EXPECT_EQ(terminated.code, 0) << terminated.err;
    EXPECT_EQ(terminated.out, "terminated_pid=" + std::to_string(cli) + "\n");
    // The terminate mode reports only the CLI's PID, but the supervisor has to go too. Polled,
    // because the supervisor may end a little after the command returns.
    EXPECT_TRUE(eventually([&] { return !alive(cli) && !alive(supervisor); }));
}

TEST(ShimListener, AForeignSocketOwnerIsNeverSignalled) {
    Remote r;
    fs::create_directories(r.socket.parent_path());
    // A live process really listens at the expected path, so the socket answers like a valid one;
    // only the identity of its owner can give it away.
    Running foreign("/usr/bin/python3",
                    {"-c", "import socket,sys,time\ns=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen()\n"
                           "print('ready',flush=True)\ntime.sleep(60)",
                     r.socket.native()},
                    base_env());
    // The script prints this after listen(), so from here on the socket has an owner that accepts
    // connections.
    ASSERT_TRUE(eventually([&] { return foreign.out() == "ready\n"; }));

    auto reuse = run_shim(listener_args, r.env());
    EXPECT_EQ(reuse.code, 1);
    EXPECT_EQ(reuse.err, "velloro shim: remote Host socket owner does not match the requested installed listener\n");
    auto terminate = run_shim(r.terminate_args(), base_env());
    EXPECT_EQ(terminate.code, 1);
    EXPECT_EQ(terminate.err,
              "velloro shim: remote Host socket owner does not match the requested installed listener\n");
    EXPECT_EQ(terminate.out, "");
    EXPECT_TRUE(alive(foreign.pid()));
    // No log means that neither attempt started a CLI beside the foreign owner.
    EXPECT_FALSE(fs::exists(r.dir.path() / "codex.log"));
}

TEST(ShimListener, AStaleSocketFileIsReplacedByANewListener) {
    Remote r;
    fs::create_directories(r.socket.parent_path());
    {
        // Leaving the scope closes the socket but keeps its file. A bind to an existing path fails
        // with EADDRINUSE, so the shim has to remove the file before a new listener can start.
        auto stale = velloro::platform::unix_socket::listen(r.socket, 1);
        ASSERT_TRUE(stale) << stale.error().display();
    }  // the file stays, nobody holds it
    auto started = run_shim(listener_args, r.env());
    ASSERT_EQ(started.code, 0) << started.err;
    // Shows that the new listener is recognised, and also cleans up: it runs detached, so no
    // destructor in this test would end it.
    auto terminated = run_shim(r.terminate_args(), base_env());
    EXPECT_EQ(terminated.code, 0) << terminated.err;
}

TEST(ShimListener, RefusesToStartInsideALocalLauncherSessionOrWithoutDataDirectory) {
    Remote r;
    Env leaked = r.env();
    // The other settings are those of a start that works, so this variable alone causes the
    // refusal. The message repeats the number as it was given.
    leaked["VELLORO_LAUNCHER_PID"] = "4242";
    auto f = run_shim(listener_args, leaked);
    EXPECT_EQ(f.code, 1);
    EXPECT_EQ(f.err,
              "velloro shim: refusing to start the managed remote listener inside a local velloro Desktop session "
              "(Launcher PID 4242); the remote SSH bootstrap leaked into a local process, so start remote listeners "
              "only from an SSH session\n");
    Env no_data = r.env();
    // An empty value counts as a missing one, as the message shows.
    no_data["VELLORO_DATA_DIR"] = "";
    auto g = run_shim(listener_args, no_data);
    EXPECT_EQ(g.code, 1);
    EXPECT_EQ(g.err,
              "velloro shim: refusing to start the managed remote listener without VELLORO_DATA_DIR; reinstall the "
              "remote SSH Host so its profile exports the remote data directory\n");
}

TEST(ShimListener, HostRuntimeListenerIsRecognisedThroughASymlinkedRuntimePath) {
    Remote r;
    const fs::path linked = r.dir.path() / "current";
    // Links the directory, not the file, so the runtime has two different paths that lead to one
    // script. Comparing the paths as plain text would not match them.
    fs::create_directory_symlink(host_runtime.parent_path(), linked);
    const fs::path runtime = linked / host_runtime.filename();
    Env env = r.env();
    env["VELLORO_HOST_NODE_PATH"] = node;
    env["VELLORO_HOST_RUNTIME_PATH"] = runtime;
    env["HOST_RUNTIME_STANDIN_PIDFILE"] = r.dir.path() / "runtime.pid";
    auto started = run_shim(listener_args, env);
    ASSERT_EQ(started.code, 0) << started.err;
    auto runtime_pid = read_pid(r.dir.path() / "runtime.pid");
    ASSERT_TRUE(runtime_pid);

    auto reused = run_shim(listener_args, env);
    EXPECT_EQ(reused.code, 0) << reused.err;

    // The mode is "managed" here because the listener is the Host Runtime, not the stock CLI. The
    // path goes through the link again, and the PID reported must be the runtime's.
    auto terminated = run_shim({"--velloro-remote-terminate", "managed", "--socket", r.socket.native(), "--stock-codex",
                                codex.native(), "--node", node.native(), "--host-runtime", runtime.native()},
                               base_env());
    EXPECT_EQ(terminated.code, 0) << terminated.err;
    EXPECT_EQ(terminated.out, "terminated_pid=" + std::to_string(*runtime_pid) + "\n");
    EXPECT_TRUE(eventually([&] { return !alive(*runtime_pid); }));
}

TEST(ShimListener, AListenerThatEndsBeforeItListensFailsTheStart) {
    Remote r;
    Env env = r.env();
    env.erase("CODEX_STANDIN_LISTEN");  // the official CLI exits at once instead of listening
    env["CODEX_STANDIN_EXIT"] = "5";
    auto f = run_shim(listener_args, env);
    EXPECT_EQ(f.code, 1);
    // The CLI's status 5 appears only in the message; the shim's own exit code is 1.
    EXPECT_EQ(f.err, "velloro shim: managed remote listener exited before readiness: exit status: 5\n");
}

TEST(ShimListener, StartsInsideTheDesktopSessionWhenAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the shim as the user at the display";
    // Must stay equal to the IDs in the setpriv options below, which are written out as text.
    constexpr uid_t desktop_user = 65534;
    Remote r;
    // The console stand-in belongs to the user at the display; the shim runs as that user.
    const int console = ::open(STANDIN_CONSOLE_PATH, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(console, 0);
    // The file is created by root, so its owner has to be changed: ownership tells who is at the
    // display.
    ASSERT_EQ(::fchown(console, desktop_user, desktop_user), 0);
    ::close(console);
    // The directories are made by root too. Without this the shim, running as the other user,
    // couldn't create its socket, logs or PID files in them.
    ASSERT_EQ(::chown(r.dir.path().c_str(), desktop_user, desktop_user), 0);
    fs::create_directories(r.codex_home);
    ASSERT_EQ(::chown(r.codex_home.c_str(), desktop_user, desktop_user), 0);

    Env env = r.env();
    // base_env() copies the HOME of the root user who runs the test; HOME and TMPDIR must be
    // places that the other user can write to.
    env["HOME"] = r.dir.path();
    env["TMPDIR"] = r.dir.path();
    env["VELLORO_REMOTE_EXECUTION_SESSION"] = "desktop";
    env["STANDIN_LAUNCHCTL_STATE"] = r.dir.path() / "launchd";
    env["STANDIN_LAUNCHCTL_LOG"] = r.dir.path() / "launchctl.log";
    env["CODEX_STANDIN_PIDFILE"] = r.dir.path() / "codex.pid";
    const std::vector<std::string> as_user{"--reuid=65534", "--regid=65534", "--clear-groups"};
    // The order matters: setpriv takes its own options first, then the program, and hands the rest
    // to that program.
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> all = as_user;
        all.push_back(shim.native());
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    Running starter("/usr/bin/setpriv", with(listener_args), env);
    // setpriv replaces itself with the shim, so this PID is also that of the starting shim.
    const pid_t started_pid = starter.pid();
    auto started = starter.finish();
    ASSERT_EQ(started.code, 0) << started.err;
    auto cli = read_pid(r.dir.path() / "codex.pid");
    ASSERT_TRUE(cli);
    auto log = listeners(r.dir.path() / "codex.log");
    ASSERT_EQ(log.size(), 1u);
    const pid_t supervisor = log[0]["ppid"];
    // The listener is not started by the shim that got this environment, so the variable and the
    // working directory must have been carried over through launchd.
    EXPECT_EQ(log[0]["env"]["VELLORO_DATA_DIR"], (r.dir.path() / "data").native());
    EXPECT_EQ(log[0]["cwd"], fs::current_path().native());  // the starting shim's directory
    // launchd ran the shim's helper mode, which started the listener.
    bool bootstrapped = false;
    // argv[0] is the program itself, so the subcommand is at index 1.
    for (const auto& call : read_json_lines(r.dir.path() / "launchctl.log"))
        bootstrapped = bootstrapped || call["argv"][1] == "bootstrap";
    EXPECT_TRUE(bootstrapped);
    // If the starter had launched the supervisor directly, the parent would be its PID.
    EXPECT_NE(static_cast<pid_t>(velloro::platform::process_snapshot(supervisor)->parent_pid), started_pid);

    // Run as the same user and with the same environment as the start, so it looks for the
    // listener in the same session.
    auto terminated = run("/usr/bin/setpriv", with(r.terminate_args()), env);
    EXPECT_EQ(terminated.code, 0) << terminated.err;
    EXPECT_EQ(terminated.out, "terminated_pid=" + std::to_string(*cli) + "\n");
    EXPECT_TRUE(eventually([&] { return !alive(*cli) && !alive(supervisor); }));
    ::kill(*cli, SIGKILL);
    ::kill(supervisor, SIGKILL);
}
