/*
 * Saves, restores and re-ignores signal state around an exec; capture_and_ignore_sigpipe must come
 * first, because hand_over restores what it recorded, and resume follows if the exec fails.
 */
#include "inherited_signals.hpp"

#include <pthread.h>
#include <unistd.h>

namespace velloro::shim {

InheritedSignals InheritedSignals::capture_and_ignore_sigpipe() noexcept {
    InheritedSignals inherited;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &inherited.mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &inherited.sigpipe_);
    return inherited;
}

void InheritedSignals::hand_over(ShutdownSignals& signals) const noexcept {
    // Nothing is delivered while the dispositions change under it.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    const int recorded = signals.release();
    ::sigaction(SIGPIPE, &sigpipe_, nullptr);
    // Signals are still blocked, so the raised one stays pending until the caller's mask is
    // restored below; 0 means none was recorded.
    if (recorded != 0) ::kill(::getpid(), recorded);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
}

void InheritedSignals::resume() const noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace velloro::shim
