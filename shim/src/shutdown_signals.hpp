// shutdown_signals.hpp — SIGTERM, SIGINT and SIGHUP only record their number in one word, which
// the supervision loop takes and acts on; so a signal that arrives before the child exists is
// still forwarded once it runs.
#pragma once
#include <csignal>

#include "error.hpp"

namespace velloro::shim {

class ShutdownSignals {
public:
    // Registers the handlers, then unblocks the three signals in this thread: one that the
    // caller's mask held back is recorded, not acted on by its old disposition.
    static Result<ShutdownSignals> install();
    ShutdownSignals(ShutdownSignals&& o) noexcept;
    ShutdownSignals& operator=(ShutdownSignals&&) = delete;
    ~ShutdownSignals();

    // The last signal delivered since the previous call, or 0.
    int take() noexcept;
    // Puts back the dispositions the handlers replaced and returns what `take` would.
    int release() noexcept;

private:
    ShutdownSignals() = default;
    void restore() noexcept;
    bool installed_ = false;
    struct sigaction previous_[3] {};
};

}  // namespace velloro::shim
