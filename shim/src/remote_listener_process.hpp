// remote_listener_process.hpp — the managed remote listener child, started as a plain child or
// inside the graphical session, polled until it is ready, and stopped again when the starting
// invocation gives up, unless it was marked detached.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "child_command.hpp"
#include "environment.hpp"
#include "error.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::shim {

class RemoteListenerProcess {
public:
    // Starts `command` with null standard streams, as VELLORO_REMOTE_EXECUTION_SESSION asks.
    static Result<RemoteListenerProcess> spawn(const ChildCommand& command, const Environment& env,
                                               std::chrono::milliseconds stop_limit = std::chrono::seconds(5));
    RemoteListenerProcess(RemoteListenerProcess&& o) noexcept
        : process_(std::move(o.process_)), stop_limit_(o.stop_limit_), detached_(std::exchange(o.detached_, true)) {}
    RemoteListenerProcess& operator=(RemoteListenerProcess&&) = delete;
    ~RemoteListenerProcess();

    // None while it runs; a text describing its end once it has ended.
    Result<std::optional<std::string>> try_wait();
    // A ready listener outlives the starting invocation.
    void mark_detached() noexcept { detached_ = true; }
    std::uint32_t id() const noexcept;

private:
    using Process = std::variant<platform::Child, platform::ProcessSnapshot>;
    RemoteListenerProcess(Process p, std::chrono::milliseconds stop_limit)
        : process_(std::move(p)), stop_limit_(stop_limit) {}
    Process process_;
    std::chrono::milliseconds stop_limit_;
    bool detached_ = false;
};

// SIGTERM, up to `limit` for it to end, then SIGKILL; always reaped. Failures are ignored.
void stop_detached_listener(platform::Child& child, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velloro::shim
