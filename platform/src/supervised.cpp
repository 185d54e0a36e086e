#include "velloro/platform/supervised.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <thread>
#include <unistd.h>

#include "process_table.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/signal.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform {
namespace {

constexpr auto identity_deadline = std::chrono::seconds(1);
constexpr auto poll_pause = std::chrono::milliseconds(1);

// The program the child must show, unless it is a script (whose process shows its interpreter)
// or cannot be resolved here; PATH is not searched.
std::optional<std::filesystem::path> expected_executable(const std::string& program) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(program, ec);
    if (ec) return std::nullopt;
    UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    char head[2];
    auto got = fd_io::read_some(fd.get(), head, 2);
    if (!got) return std::nullopt;
    if (*got == 2 && head[0] == '#' && head[1] == '!') return std::nullopt;
    return canonical;
}

}  // namespace

ChildProcessGuard::ChildProcessGuard(ObservedProcessTree tree) : tree_(std::move(tree)) {}

ChildProcessGuard::~ChildProcessGuard() {
    if (armed()) (void)signal(SIGKILL);
}

void ChildProcessGuard::disarm() noexcept {
    std::lock_guard lock(mutex_);
    armed_ = false;
}

bool ChildProcessGuard::armed() const noexcept {
    std::lock_guard lock(mutex_);
    return armed_;
}

std::vector<ProcessSnapshot> ChildProcessGuard::live_members() {
    auto live = tree_.observe();
    if (live) return std::move(*live);
    // The tree cannot be observed (its root's id was reused after the root was reaped, or the
    // process table cannot be listed): the members seen last that are still the same processes.
    std::vector<ProcessSnapshot> still;
    for (const auto& m : tree_.members()) {
        auto now = check_process(m.pid, m.started_at_micros);
        if (now && now->same()) still.push_back(std::move(*now->now));
    }
    return still;
}

std::expected<void, PlatformError> ChildProcessGuard::signal(std::int32_t signal) {
    std::lock_guard lock(mutex_);
    auto live = live_members();
    if (live.empty()) return {};
    std::uint32_t group = tree_.process_group().value_or(tree_.root().process_group);
    if (group > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(PlatformError::invalid(fmt::format("process group {} exceeds i32::MAX", group)));
    // The group id is trusted only while a member, confirmed by its start time, still belongs to it.
    bool group_alive = std::any_of(live.begin(), live.end(), [&](const auto& m) { return m.process_group == group; });
    if (group_alive && ::killpg(static_cast<pid_t>(group), signal) != 0 && errno != ESRCH)
        return std::unexpected(PlatformError::last_os_error());
    for (const auto& m : live) {
        if (m.process_group == group) continue;
        auto sent = signal_process_identity(ProcessInstance{m.started_at_micros, m.pid, m.parent_pid}, signal);
        if (!sent) return sent;
    }
    return {};
}

std::expected<bool, PlatformError> ChildProcessGuard::has_live_processes() {
    std::lock_guard lock(mutex_);
    return !live_members().empty();
}

std::expected<void, PlatformError> SupervisedChild::forward_signal(std::int32_t signal) {
    if (signal < 1 || signal > 31)
        return std::unexpected(PlatformError::invalid(fmt::format("unsupported Unix signal {}", signal)));
    if (!guard_) return std::unexpected(PlatformError::invalid("supervised child has no process group"));
    return guard_->signal(signal);
}

std::expected<void, PlatformError> SupervisedChild::force_terminate() {
    if (guard_) return guard_->signal(SIGKILL);
    if (auto k = child_.kill(); !k) return std::unexpected(PlatformError::io(std::move(k.error())));
    return {};
}

std::expected<void, PlatformError> SupervisedChild::terminate() {
    if (guard_) return guard_->signal(SIGTERM);
    return force_terminate();
}

std::expected<bool, PlatformError> SupervisedChild::has_live_processes() {
    if (!guard_) return false;
    return guard_->has_live_processes();
}

std::expected<ExitStatus, IoError> SupervisedChild::wait() { return child_.wait(); }

std::expected<std::optional<ExitStatus>, IoError> SupervisedChild::try_wait() { return child_.try_wait(); }

std::expected<SupervisedChild, PlatformError> spawn_supervised(Command command) {
    auto expected = expected_executable(command.program());
    // The group comes from the spawn itself: a child that set it on its own would race our first look.
    command.process_group(ProcessGroupMode::NewGroup);
    auto started = command.spawn();
    if (!started) return std::unexpected(std::move(started.error()));
    Child child = std::move(*started);
    const auto pid = static_cast<std::uint32_t>(child.id());

    auto give_up = [&](PlatformError error) -> std::expected<SupervisedChild, PlatformError> {
        (void)child.kill();
        (void)child.wait();
        return std::unexpected(std::move(error));
    };
    const auto began = std::chrono::steady_clock::now();
    auto late = [&] { return std::chrono::steady_clock::now() - began >= identity_deadline; };
    std::optional<ProcessSnapshot> first;
    for (;; std::this_thread::sleep_for(poll_pause)) {
        auto snapshot = process_table::snapshot(pid);
        bool mismatch = false;
        if (snapshot) {
            if (!first) first = *snapshot;
            if (!same_reading(*snapshot, *first) || snapshot->process_group != first->process_group)
                return give_up(PlatformError::invalid(fmt::format("spawned PID {} was reused before supervision", pid)));
            // A hidden executable is one the child made non-dumpable or gained by a set-id exec:
            // either way it has exec'd what it was given, which is all this check waits for.
            mismatch = expected && !snapshot->executable.empty() && snapshot->executable != *expected;
            if (!mismatch) {
                if (snapshot->process_group != pid)
                    return give_up(
                        PlatformError::invalid(fmt::format("spawned PID {} did not become process-group leader", pid)));
                auto tree = ObservedProcessTree::new_with_process_group(*snapshot, snapshot->process_group, std::nullopt);
                return SupervisedChild(std::move(child), std::make_unique<ChildProcessGuard>(std::move(tree)));
            }
        }
        auto exited = child.try_wait();
        if (!exited) return give_up(PlatformError::io(std::move(exited.error())));
        if (*exited) return SupervisedChild(std::move(child), nullptr);
        if (late()) {
            if (!snapshot) return give_up(std::move(snapshot.error()));
            return give_up(PlatformError::invalid(fmt::format("spawned PID {} did not exec expected executable {} (observed {})",
                                                              pid, display_path(*expected),
                                                              display_path(snapshot->executable))));
        }
    }
}

}  // namespace velloro::platform
