/*
 * Picks what one run of the shim does and returns its exit code or an error. run_from_environment
 * sets up streams and signals, snapshots arguments and environment, tests the two helper flags and
 * the managed remote listener, and otherwise ends in run_proxy. A listener start passes through
 * here twice: launch_detached_remote_listener spawns this same executable with
 * VELLORO_REMOTE_LISTENER_CHILD set, and that child serves through run_proxy while the parent
 * waits for its socket.
 */
#include "entry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "arguments.hpp"
#include "child_command.hpp"
#include "environment.hpp"
#include "inherited_signals.hpp"
#include "proxy_run.hpp"
#include "remote_lifecycle.hpp"
#include "remote_listener_process.hpp"
#include "standard_streams.hpp"
#include "velloro/platform/macos_aqua_process.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/unix_socket.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shim {
namespace {

using Clock = std::chrono::steady_clock;

// A connection that the listening app-server accepts; nothing is sent.
Result<void> connect_unix(const std::filesystem::path& socket_path) {
    auto connected = platform::unix_socket::connect(socket_path);
    if (!connected) return std::unexpected(Error::from_io(connected.error()));
    return {};
}

// lstat does not follow links, so a dangling symlink also counts as existing; a failed call reads
// as absent.
bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> listener_socket_path(const Environment& env) {
    std::filesystem::path base;
    if (auto home = env.get("CODEX_HOME"))
        base = std::string(*home);
    else if (auto user_home = env.get("HOME"))
        base = std::filesystem::path(std::string(*user_home)) / ".codex";
    else
        return std::nullopt;
    return base / "app-server-control" / "app-server-control.sock";
}

Result<int> launch_detached_remote_listener(const Arguments& args, const Environment& env,
                                            const ListenerTimings& timings) {
    auto exe = platform::current_executable();
    if (!exe) return fail(exe.error());
    auto socket = listener_socket_path(env);
    if (!socket) return fail("CODEX_HOME or HOME is required for the remote listener");

    // Reuse is tried before the refusals below, so a running listener can answer even where a new
    // one may not be started. A socket that is not reusable does not end the call but leads on to
    // the spawn.
    if (path_exists(*socket)) {
        auto stock = env.get("VELLORO_STOCK_CODEX_PATH");
        if (!stock) return fail(fmt::format("{} is required", "VELLORO_STOCK_CODEX_PATH"));
        std::optional<std::filesystem::path> node, runtime;
        if (auto v = env.get("VELLORO_HOST_NODE_PATH")) node = std::string(*v);
        if (auto v = env.get("VELLORO_HOST_RUNTIME_PATH")) runtime = std::string(*v);
        auto reusable = existing_listener_is_reusable(*socket, std::string(*stock), node, runtime);
        if (!reusable) return std::unexpected(reusable.error());
        if (*reusable) {
            // Ownership by the installed runtime does not prove that it still answers, so a real
            // connection is made before success is reported.
            if (auto connected = connect_unix(*socket); !connected)
                return fail(fmt::format(
                    "managed remote listener at {} is owned by the installed runtime but is not accepting connections: {}",
                    platform::display_path(*socket), connected.error().display()));
            return 0;
        }
    }

    // The variable's presence is enough to refuse, whatever its value.
    if (auto launcher = env.get("VELLORO_LAUNCHER_PID"))
        return fail(fmt::format(
            "refusing to start the managed remote listener inside a local velloro Desktop session (Launcher PID {}); "
            "the remote SSH bootstrap leaked into a local process, so start remote listeners only from an SSH session",
            platform::utf8_lossy(*launcher)));
    if (!env.set_and_non_empty("VELLORO_DATA_DIR"))
        return fail(fmt::format("refusing to start the managed remote listener without {}; reinstall the remote SSH "
                                "Host so its profile exports the remote data directory",
                                "VELLORO_DATA_DIR"));

    ChildCommand command;
    // The same program and arguments lead the child back into run_from_environment, where the
    // added variable keeps it from spawning a listener in turn.
    command.program = exe->native();
    command.args = args;
    command.set = {{"VELLORO_REMOTE_LISTENER_CHILD", "1"}};
    auto listener = RemoteListenerProcess::spawn(command, env);
    if (!listener) return std::unexpected(listener.error());

    const auto deadline = Clock::now() + timings.readiness;
    for (;;) {
        // Exit is tested before the socket, so a dead child is reported even if something else
        // accepts connections there.
        auto ended = listener->try_wait();
        if (!ended) return std::unexpected(ended.error());
        if (*ended) return fail(fmt::format("managed remote listener exited before readiness: {}", **ended));
        if (path_exists(*socket) && connect_unix(*socket)) {
            // Waiting one more poll interval, 20 ms by default, catches a child that accepts a
            // connection and then dies at once. Detaching comes after that second check.
            std::this_thread::sleep_for(timings.poll);
            auto after = listener->try_wait();
            if (!after) return std::unexpected(after.error());
            if (*after) return fail(fmt::format("managed remote listener exited after readiness: {}", **after));
            listener->mark_detached();
            return 0;
        }
        // Tested after the connection attempt, so even a zero limit gives one try.
        if (Clock::now() >= deadline)
            return fail(fmt::format("managed remote listener did not become ready at {} within {} seconds",
                                    platform::display_path(*socket),
                                    std::chrono::duration_cast<std::chrono::seconds>(timings.readiness).count()));
        std::this_thread::sleep_for(timings.poll);
    }
}

Result<int> run_from_environment(int argc, char** argv) {
    hold_closed_standard_streams();
    // Captured before the modes branch, so run_proxy receives the caller's own mask and SIGPIPE
    // disposition.
    const auto inherited = InheritedSignals::capture_and_ignore_sigpipe();
    Arguments args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const Environment env = Environment::from_process();

    if (!args.empty() && args[0] == "--velloro-aqua-spawn") {
        if (args.size() != 2) return fail("Aqua spawn helper requires exactly one private socket path");
        if (auto r = platform::macos_aqua_process::run_aqua_spawn_helper(args[1]); !r) return fail(r.error());
        return 0;
    }
    if (!args.empty() && args[0] == "--velloro-remote-terminate") {
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < args.size(); ++i) rest.push_back(platform::utf8_lossy(args[i]));
        return run_terminate(rest);
    }
    if (env.equals("VELLORO_REMOTE_SSH_MANAGED", "1") && is_default_remote_unix_listener(args)) {
        if (env.equals("VELLORO_REMOTE_LISTENER_CHILD", "1")) {
            // A new session has no controlling terminal, so a hangup of the starting terminal does
            // not reach the listener. setsid fails for a process group leader, so this child must
            // not be one.
            if (::setsid() < 0)
                return fail(fmt::format("could not detach the managed remote listener session: {}",
                                        Error::last_os_error().display()));
            return run_proxy(args, env, inherited);
        }
        return launch_detached_remote_listener(args, env, ListenerTimings{});
    }
    return run_proxy(args, env, inherited);
}

}  // namespace velloro::shim
