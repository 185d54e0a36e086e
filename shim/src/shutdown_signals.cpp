/*
 * Records the three signals in one process-wide word and puts the earlier handlers back when the
 * object ends. install clears the word, swaps the handlers in and unblocks last, so a pending
 * signal finds them ready. As the word is shared, another install discards whatever was not yet
 * taken.
 */
#include "shutdown_signals.hpp"

#include <atomic>
#include <cerrno>
#include <pthread.h>

namespace velloro::shim {
namespace {

constexpr int watched[3] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<unsigned long> signal_word{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free);

void record_signal(int number) { signal_word.store(static_cast<unsigned long>(number)); }

}  // namespace

Result<ShutdownSignals> ShutdownSignals::install() {
    signal_word.store(0);
    ShutdownSignals signals;
    for (int i = 0; i < 3; ++i) {
        struct sigaction sa {};
        sa.sa_handler = record_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(watched[i], &sa, &signals.previous_[i]) != 0) {
            const int e = errno;
            // installed_ is still false here, so the destructor would restore nothing; the
            // handlers replaced so far are undone by hand.
            for (int k = 0; k < i; ++k) ::sigaction(watched[k], &signals.previous_[k], nullptr);
            return std::unexpected(Error::from_errno(e));
        }
    }
    // Set before the unblocking, so that a failure there still restores through the destructor.
    signals.installed_ = true;
    sigset_t set;
    sigemptyset(&set);
    for (int s : watched) sigaddset(&set, s);
    if (int e = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr); e != 0) return std::unexpected(Error::from_errno(e));
    return signals;
}

ShutdownSignals::ShutdownSignals(ShutdownSignals&& o) noexcept : installed_(o.installed_) {
    for (int i = 0; i < 3; ++i) previous_[i] = o.previous_[i];
    o.installed_ = false;
}

ShutdownSignals::~ShutdownSignals() { restore(); }

void ShutdownSignals::restore() noexcept {
    if (!installed_) return;
    for (int i = 0; i < 3; ++i) ::sigaction(watched[i], &previous_[i], nullptr);
    installed_ = false;
}

int ShutdownSignals::release() noexcept {
    // Restoring first lets take return a signal recorded up to that moment.
    restore();
    return take();
}

int ShutdownSignals::take() noexcept { return static_cast<int>(signal_word.exchange(0)); }

}  // namespace velloro::shim
