// shutdown_signals.hpp — SIGTERM, SIGINT and SIGHUP only record their number in one word, which
// the supervision loop takes and acts on; so a signal that arrives before the child exists is
// still forwarded once it runs.
#pragma once
#include <csignal>

#include "error.hpp"

namespace velloro::shim {

class ShutdownSignals {
public:
    // Unblocks the three signals in this thread and registers the handlers.
    static Result<ShutdownSignals> install();
    ShutdownSignals(ShutdownSignals&& o) noexcept;
    ShutdownSignals& operator=(ShutdownSignals&&) = delete;
    ~ShutdownSignals();

    // The last signal delivered since the previous call, or 0.
    int take() noexcept;

private:
    ShutdownSignals() = default;
    bool installed_ = false;
    struct sigaction previous_[3] {};
};

}  // namespace velloro::shim
