/*
 * Opens the null device on each closed descriptor from 0 to 2, giving up quietly if that open
 * fails.
 */
#include "standard_streams.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace velloro::shim {

void hold_closed_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int holder = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (holder < 0) return;
        // open picks the lowest free number, normally fd itself.
        if (holder != fd) {
            ::dup3(holder, fd, O_CLOEXEC);
            ::close(holder);
        }
    }
}

}  // namespace velloro::shim
