/*
 * Turns SIGTERM and SIGINT into one process-wide flag that the handler sets, requested() reads and
 * nothing here clears.
 */
#include "app/termination.hpp"

#include <atomic>
#include <csignal>

namespace velloro::shell::app::termination {
namespace {

std::atomic<bool> noted{false};
// An atomic built on a lock could deadlock when the signal interrupts its holder.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void note(int) { noted.store(true); }

}  // namespace

void install() noexcept {
    struct sigaction action {};
    action.sa_handler = note;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
}

bool requested() noexcept { return noted.load(); }

}  // namespace velloro::shell::app::termination
