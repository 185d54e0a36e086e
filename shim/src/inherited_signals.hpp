// inherited_signals.hpp — the signal state the caller started the shim with. The shim ignores
// SIGPIPE and catches the shutdown signals for its own work; when it replaces itself with the official
// CLI it hands the caller's state back, so the CLI starts as if it had been run directly: under nohup
// SIGHUP stays ignored, a blocked mask stays blocked, and a shutdown signal that came meanwhile is
// not lost.
#pragma once
#include <csignal>

#include "shutdown_signals.hpp"

namespace velloro::shim {

class InheritedSignals {
public:
    // Records the mask and SIGPIPE's disposition, then ignores SIGPIPE: the shim writes to pipes
    // whose readers may go away, and that is an error value, not a death.
    static InheritedSignals capture_and_ignore_sigpipe() noexcept;

    // Last step before the exec: puts back the caller's dispositions and mask. A shutdown signal
    // that the handlers recorded is raised again, so it reaches the new image as it would have
    // reached it directly: pending while the caller's mask holds it, else acted on now.
    void hand_over(ShutdownSignals& signals) const noexcept;
    // After a failed exec the shim goes on to report the error: SIGPIPE is ignored again.
    void resume() const noexcept;

private:
    InheritedSignals() = default;
    sigset_t mask_{};
    struct sigaction sigpipe_ {};
};

}  // namespace velloro::shim
