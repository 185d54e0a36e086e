/*
 * Starts the remote listener and, unless told otherwise, ends it when its owner goes away. spawn
 * chooses between an ordinary child, held as a Child that can be reaped, and a process launched
 * into the desktop session, known just by pid and start time. The other members branch on which of
 * the two the variant holds. Destruction does nothing after mark_detached or a move; otherwise it
 * asks the listener to stop, polls up to the stop limit and then insists.
 */
#include "remote_listener_process.hpp"

#include <csignal>
#include <fmt/format.h>
#include <thread>

#include "process_identity.hpp"
#include "velloro/platform/macos_aqua_process.hpp"
#include "velloro/platform/signal.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll = std::chrono::milliseconds(20);

}  // namespace

Result<RemoteListenerProcess> RemoteListenerProcess::spawn(const ChildCommand& command, const Environment& env,
                                                           std::chrono::milliseconds stop_limit) {
    std::string session = "ssh";
    // A value that is not valid UTF-8 counts as unset and leaves "ssh" in place, while a valid but
    // unknown one reaches the error at the end.
    if (auto v = env.get("VELLORO_REMOTE_EXECUTION_SESSION"); v && platform::is_valid_utf8(*v)) session = *v;
    if (session == "ssh") {
        auto prepared = command.to_command();
        prepared.stdin_mode(platform::Stdio::Null).stdout_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null);
        auto child = prepared.spawn();
        if (!child) return fail(child.error());
        return RemoteListenerProcess(Process(std::move(*child)), stop_limit);
    }
    if (session == "desktop") {
        // The session helper starts from a clean environment: hand over everything explicitly.
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()));
        platform::Command explicit_command(command.program);
        explicit_command.args(command.args).env_clear().current_dir(cwd);
        // Each entry is split at its first '=', so a value may hold more of them: "A=b=c" sets A
        // to "b=c".
        for (const auto& entry : command.environment(env)) {
            auto eq = entry.find('=');
            explicit_command.env(entry.substr(0, eq), entry.substr(eq + 1));
        }
        explicit_command.stdin_mode(platform::Stdio::Null)
            .stdout_mode(platform::Stdio::Null)
            .stderr_mode(platform::Stdio::Null);
        auto started = platform::macos_aqua_process::spawn_in_desktop_session(explicit_command);
        if (!started) return fail(started.error());
        return RemoteListenerProcess(Process(std::move(*started)), stop_limit);
    }
    return fail(fmt::format("unsupported remote execution session '{}'; desktop mode requires macOS", session));
}

std::uint32_t RemoteListenerProcess::id() const noexcept {
    if (auto* child = std::get_if<platform::Child>(&process_)) return static_cast<std::uint32_t>(child->id());
    return std::get<platform::ProcessSnapshot>(process_).pid;
}

Result<std::optional<std::string>> RemoteListenerProcess::try_wait() {
    if (auto* child = std::get_if<platform::Child>(&process_)) {
        auto status = child->try_wait();
        if (!status) return std::unexpected(Error::from_io(status.error()));
        if (!*status) return std::optional<std::string>{};
        return std::optional<std::string>{(*status)->display()};
    }
    const auto& snapshot = std::get<platform::ProcessSnapshot>(process_);
    // Comparing the start time as well as the pid keeps a reused pid from passing for the
    // listener. This process is not its parent, so there is no exit status to report, just a fixed
    // text.
    auto now = platform::check_process(snapshot.pid, snapshot.started_at_micros, platform::ProcessView::Snapshot);
    if (!now) return fail(now.error());
    if (!now->same()) return std::optional<std::string>{"desktop listener exited"};
    return std::optional<std::string>{};
}

RemoteListenerProcess::~RemoteListenerProcess() {
    if (detached_) return;
    if (auto* child = std::get_if<platform::Child>(&process_)) {
        auto status = child->try_wait();
        // An already ended child is reaped by this check and must not be signalled, as its pid may
        // belong to another process by then.
        if (status && !*status) stop_detached_listener(*child, stop_limit_);
        return;
    }
    const auto snapshot = std::get<platform::ProcessSnapshot>(process_);
    (void)platform::terminate_process_instance(snapshot, false);
    const auto deadline = Clock::now() + stop_limit_;
    while (Clock::now() < deadline) {
        auto seen = observe_process_snapshot(snapshot.pid, snapshot.started_at_micros);
        // A failed observation is not taken as an exit, so polling goes on until the deadline.
        if (seen && !*seen) return;
        std::this_thread::sleep_for(poll);
    }
    (void)platform::terminate_process_instance(snapshot, true);
}

void stop_detached_listener(platform::Child& child, std::chrono::milliseconds limit) {
    ::kill(child.id(), SIGTERM);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto status = child.try_wait();
        if (status && *status) return;
        std::this_thread::sleep_for(poll);
    }
    // The child may have ended during the last sleep. With a limit of zero the loop never runs,
    // and this is the one check before SIGKILL.
    auto status = child.try_wait();
    if (status && *status) return;
    (void)child.kill();
    (void)child.wait();
}

}  // namespace velloro::shim
