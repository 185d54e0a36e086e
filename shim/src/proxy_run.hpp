// proxy_run.hpp — an ordinary invocation: the shim finds the official CLI, decides between it and
// the Host Runtime (taking the lease for the desktop app's own app-server), and then either
// becomes the official CLI or supervises the child's process group: it pumps the three streams,
// forwards the first shutdown signal, stops descendants that outlive the root, closes a leased
// Host Runtime when the desktop app closes standard input, and exits with the child's status.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "arguments.hpp"
#include "environment.hpp"
#include "error.hpp"
#include "inherited_signals.hpp"
#include "shutdown_signals.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/supervised.hpp"

namespace velloro::shim {

struct WaitOutcome {
    std::optional<int> forwarded_signal;
    platform::ExitStatus status = platform::ExitStatus::from_wait_status(0);
    bool forced = false;
    bool descendants_terminated = false;
    bool stdin_closed = false;
};

struct SupervisionTimings {
    std::chrono::milliseconds tick{20};
    std::chrono::milliseconds liveness{500};
    std::chrono::milliseconds grace{2000};
};

// The one message of the standard-input pump: set once its copy has ended, for any reason.
struct StdinChannel {
    std::atomic<bool> finished{false};
};

Result<int> run_proxy(const Arguments& args, const Environment& env, const InheritedSignals& inherited);
Result<WaitOutcome> wait_for_child(platform::SupervisedChild& child, ShutdownSignals& signals,
                                   const StdinChannel* stdin_channel, const SupervisionTimings& timings = {});
bool child_exited_during_startup(platform::SupervisedChild& child);
// Copies until the end of `from`, 16 KiB at a time; the byte count or the I/O error.
Result<std::uint64_t> copy_stream(int from, int to);

}  // namespace velloro::shim
