// supervised.hpp — children started as leaders of a new process group and supervised as a
// tree: spawn_supervised returns only after it saw the child run the expected program, and the
// guard kills the whole observed tree when it is released while armed.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "velloro/platform/command.hpp"
#include "velloro/platform/error.hpp"
#include "velloro/platform/process_tree.hpp"

namespace velloro::platform {

class ChildProcessGuard {
public:
    explicit ChildProcessGuard(ObservedProcessTree tree);
    ChildProcessGuard(const ChildProcessGuard&) = delete;
    ChildProcessGuard& operator=(const ChildProcessGuard&) = delete;
    // Sends SIGKILL to the tree, unless disarmed.
    ~ChildProcessGuard();

    // killpg to the captured group while a live member belongs to it, then every live member
    // outside it through the identity-checked path. When the tree cannot be observed, the live
    // members are those seen last that are still the same processes.
    std::expected<void, PlatformError> signal(std::int32_t signal);
    std::expected<bool, PlatformError> has_live_processes();
    // For a caller that reaped the root itself: releasing the guard then signals nothing.
    void disarm() noexcept;
    bool armed() const noexcept;

private:
    std::vector<ProcessSnapshot> live_members();  // with mutex_ held
    mutable std::mutex mutex_;
    ObservedProcessTree tree_;
    bool armed_ = true;
};

class SupervisedChild {
public:
    SupervisedChild(Child child, std::unique_ptr<ChildProcessGuard> guard) noexcept
        : child_(std::move(child)), guard_(std::move(guard)) {}
    SupervisedChild(SupervisedChild&&) noexcept = default;
    SupervisedChild& operator=(SupervisedChild&&) noexcept = default;

    pid_t id() const noexcept { return child_.id(); }
    Child& child() noexcept { return child_; }
    // Absent when the child exited before it could be observed.
    ChildProcessGuard* guard() noexcept { return guard_.get(); }

    std::expected<void, PlatformError> forward_signal(std::int32_t signal);
    std::expected<void, PlatformError> force_terminate();
    std::expected<bool, PlatformError> has_live_processes();
    std::expected<ExitStatus, IoError> wait();
    std::expected<std::optional<ExitStatus>, IoError> try_wait();
    std::expected<void, PlatformError> terminate();

private:
    Child child_;
    std::unique_ptr<ChildProcessGuard> guard_;
};

// Starts the prepared command as the leader of a new process group and waits (about 1 s at
// most) until it shows the expected executable; a failure leaves no child running.
std::expected<SupervisedChild, PlatformError> spawn_supervised(Command command);

}  // namespace velloro::platform
