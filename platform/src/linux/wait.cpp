/*
 * Collects a child's exit with waitpid and returns the raw wait status. wait_with_limit repeats
 * wait_nonblocking and rests between tries in poll on a pidfd, or in short sleeps when there is
 * none. Whichever call returns a status has reaped the child, so the pid must not be waited for
 * again.
 */
#include "linux/wait.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

#include "linux/pidfd.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform::linux_wait {

std::expected<int, IoError> wait_blocking(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
}

std::expected<std::optional<int>, IoError> wait_nonblocking(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r == 0) return std::nullopt;
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
}

std::expected<std::optional<int>, IoError> wait_with_limit(pid_t pid, std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    UniqueFd fd(::pidfd_open(pid, 0));
    for (;;) {
        // Asked before the deadline is looked at, so even a zero limit notices a child that has
        // already exited.
        auto done = wait_nonblocking(pid);
        if (!done || *done) return done;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (fd) {
            // The pidfd turns readable when the child exits.
            pollfd p{fd.get(), POLLIN, 0};
            // The cap keeps the value within int, and the loop polls again for longer limits. One
            // is added because the cast dropped the fraction: 4.7 ms left counts as 4 and polls
            // for 5.
            int timeout = left.count() > 1000000 ? 1000000 : static_cast<int>(left.count()) + 1;
            if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

}  // namespace velloro::platform::linux_wait
