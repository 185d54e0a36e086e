/*
 * Opens TCP sockets on the loopback address and moves single lines of text over them. The
 * listening side calls listen_any_port and then local_port to learn the number to publish; the
 * other side passes that number to connect. The listener stays non-blocking, while connect hands
 * back a blocking socket, on which the read and write time-outs take effect. Errors come back as
 * IoError values, and UniqueFd closes a half-prepared socket on the early returns.
 */
#include "app/loopback.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "velloro/platform/fd_io.hpp"

namespace velloro::shell::app::loopback {
namespace {

// Port and address are stored in network byte order, hence htons and htonl.
sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Close-on-exec is set by the socket call itself, so there is no moment in which a child started
// by another thread could inherit the descriptor.
std::expected<UniqueFd, IoError> new_socket(int extra_flags) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0));
    if (!fd) return std::unexpected(IoError::last_os_error());
    return fd;
}

// Splits the time into whole seconds and the remaining microseconds: 1.5 s is 1'500'000 µs and
// gives {1, 500'000}. A time of 400 ns is cut to 0 and then raised to 1 µs; negative times also
// become 1 µs.
timeval to_timeval(std::chrono::nanoseconds timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // A zero time-out would mean "wait forever" to the kernel.
    const auto clamped = micros < 1 ? 1 : micros;
    return timeval{static_cast<time_t>(clamped / 1'000'000), static_cast<suseconds_t>(clamped % 1'000'000)};
}

std::expected<void, IoError> set_timeout(int socket, int option, std::chrono::nanoseconds timeout) {
    const timeval tv = to_timeval(timeout);
    if (::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) != 0)
        return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace

std::expected<UniqueFd, IoError> listen_any_port() {
    auto fd = new_socket(SOCK_NONBLOCK);
    if (!fd) return fd;
    // Port 0 asks the system for a free port at bind time. The number is not known here;
    // local_port reads it back from the socket.
    const sockaddr_in address = loopback_address(0);
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd->get(), SOMAXCONN) != 0)
        return std::unexpected(IoError::last_os_error());
    return fd;
}

std::expected<std::uint16_t, IoError> local_port(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(IoError::last_os_error());
    return ntohs(address.sin_port);
}

// The socket starts out non-blocking so that poll, and not the kernel's own connect time-out,
// limits the wait.
std::expected<UniqueFd, IoError> connect(std::uint16_t port, std::chrono::nanoseconds timeout) {
    auto fd = new_socket(SOCK_NONBLOCK);
    if (!fd) return fd;
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // EINPROGRESS means the attempt is under way; another error is final. A connection made at
        // once skips the wait altogether.
        if (errno != EINPROGRESS) return std::unexpected(IoError::last_os_error());
        // The deadline is fixed once, so a poll interrupted by a signal resumes with the time that
        // is left and does not start the full time-out again.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Rounding up turns 0.4 ms left into 1 ms, where cutting it to 0 would give up early.
            // The test below also keeps a negative number from poll, which would take it as "no
            // limit".
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
            pollfd p{fd->get(), POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(IoError::last_os_error());
            if (n == 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
            break;
        }
        // Writable only means that the attempt has ended, and a refused connection ends that way
        // too. SO_ERROR holds the real outcome, 0 for success.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return std::unexpected(IoError::last_os_error());
        if (error != 0) return std::unexpected(IoError::from_errno(error));
    }
    // Back to blocking mode: on a non-blocking socket a read would return at once and the
    // time-outs set later would have no effect.
    const int flags = ::fcntl(fd->get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(IoError::last_os_error());
    return fd;
}

std::expected<void, IoError> set_read_timeout(int socket, std::chrono::nanoseconds timeout) {
    return set_timeout(socket, SO_RCVTIMEO, timeout);
}

std::expected<void, IoError> set_write_timeout(int socket, std::chrono::nanoseconds timeout) {
    return set_timeout(socket, SO_SNDTIMEO, timeout);
}

std::expected<void, IoError> write_all(int socket, std::string_view bytes) {
    return platform::fd_io::send_all(socket, bytes);
}

// A result without a final line feed tells the caller that the stream ended or the limit was
// reached first. Bytes that arrive after the feed in the same chunk are dropped, which suits one
// line per direction.
std::expected<std::string, IoError> read_line(int socket, std::size_t limit) {
    std::string line;
    char buffer[256];
    while (line.size() < limit) {
        // Never asks for more than the limit still allows: with a limit of 300 and a full first
        // read of 256 bytes, the second asks for 44.
        auto n = platform::fd_io::read_some(socket, buffer, std::min(sizeof buffer, limit - line.size()));
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        const std::string_view got(buffer, *n);
        const std::size_t feed = got.find('\n');
        if (feed != std::string_view::npos) {
            line.append(got.substr(0, feed + 1));
            break;
        }
        line.append(got);
    }
    return line;
}

}  // namespace velloro::shell::app::loopback
