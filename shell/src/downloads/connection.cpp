/*
 * Opens a TCP connection to a loopback address within a time limit and reads from it, directly or
 * through a small buffer. Connection::connect works on a non-blocking socket while it waits, then
 * hands back a blocking one, so the later time-out setters bound how long a receive or send may
 * block. BufferedReader borrows the Connection by reference and keeps its unread bytes between
 * begin_ and end_. The Connection must therefore stay in place, neither moved nor destroyed, for
 * as long as the reader is used.
 */
#include "downloads/connection.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "velloro/platform/fd_io.hpp"

namespace velloro::shell::downloads {

SocketAddress SocketAddress::v4_loopback(std::uint16_t port) {
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage_);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // INADDR_LOOPBACK is a host-order integer and needs htonl, while in6addr_loopback in the IPv6
    // variant is already in network order.
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length_ = sizeof(sockaddr_in);
    return a;
}

SocketAddress SocketAddress::v6_loopback(std::uint16_t port) {
    SocketAddress a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    a.length_ = sizeof(sockaddr_in6);
    return a;
}

std::string SocketAddress::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (storage_.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

// An error without an OS code is never retryable. EAGAIN is what a blocking receive reports once
// SO_RCVTIMEO has run out. ETIMEDOUT also covers the error that connect() builds itself when its
// deadline passes.
bool is_retryable(const IoError& error) noexcept {
    const auto code = error.raw_os_error();
    return code && (*code == EAGAIN || *code == EWOULDBLOCK || *code == ETIMEDOUT || *code == EINTR);
}

namespace {

std::expected<void, IoError> set_timeout(int socket, int option, std::chrono::milliseconds timeout) {
    // A zero time-out would mean "wait forever" to the kernel.
    const auto micros = std::max<std::int64_t>(1, std::chrono::microseconds(timeout).count());
    // timeval needs whole seconds and the rest apart: 1500 ms is 1,500,000 microseconds, which
    // gives 1 s and 500,000 microseconds.
    const timeval tv{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    if (::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(IoError::last_os_error());
    return {};
}

}  // namespace

std::expected<Connection, IoError> Connection::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    // Non-blocking from the start, so that ::connect returns at once and the wait happens in poll,
    // where it can be bounded. UniqueFd closes the socket on the error returns below.
    UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(IoError::last_os_error());
    if (::connect(fd.get(), address.raw(), address.length()) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(IoError::last_os_error());
        // The deadline is fixed once, so polls interrupted by signals use up the same time
        // allowance instead of starting it again.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Rounded up, because a remainder of 0.4 ms cut down to 0 would end the wait early; it
            // polls for 1 ms instead.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
            pollfd p{fd.get(), POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(IoError::last_os_error());
            if (n > 0) break;
        }
        // Writability only says that the attempt has ended, not that it succeeded. SO_ERROR holds
        // the outcome, for example ECONNREFUSED when nothing listens on the port.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return std::unexpected(IoError::last_os_error());
        if (error != 0) return std::unexpected(IoError::from_errno(error));
    }
    // The socket must block again: with O_NONBLOCK left on, a receive would fail at once with
    // EAGAIN instead of waiting for its time-out.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(IoError::last_os_error());
    return Connection(std::move(fd));
}

// Both descriptors refer to one socket, so a shutdown through the copy also ends a receive on the
// original. Closing one leaves the other usable.
std::expected<UniqueFd, IoError> Connection::try_clone() const {
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::unexpected(IoError::last_os_error());
    return copy;
}

std::expected<void, IoError> Connection::set_read_timeout(std::chrono::milliseconds timeout) const {
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

std::expected<void, IoError> Connection::set_write_timeout(std::chrono::milliseconds timeout) const {
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

std::expected<void, IoError> Connection::write_all(std::string_view bytes) const {
    return platform::fd_io::send_all(fd_.get(), bytes);
}

std::expected<std::size_t, IoError> Connection::receive(std::span<char> into) const {
    const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (n < 0) return std::unexpected(IoError::last_os_error());
    return static_cast<std::size_t>(n);
}

void shutdown_both(int socket) noexcept { ::shutdown(socket, SHUT_RDWR); }

BufferedReader::BufferedReader(const Connection& connection, std::size_t capacity)
    : connection_(connection), buffer_(std::make_unique<char[]>(capacity)), capacity_(capacity) {}

// Consuming more than is buffered just empties the buffer. Both indices return to 0 then, and
// views from buffered() keep their bytes until the next fill() overwrites them.
void BufferedReader::consume(std::size_t n) noexcept {
    begin_ = std::min(begin_ + n, end_);
    if (begin_ == end_) begin_ = end_ = 0;
}

std::expected<std::size_t, IoError> BufferedReader::fill() {
    // Unread bytes are returned as they are, without touching the socket. Receiving now would
    // write over them, as a receive goes to the start of the buffer.
    if (begin_ != end_) return end_ - begin_;
    auto n = connection_.receive({buffer_.get(), capacity_});
    if (!n) return n;
    begin_ = 0;
    end_ = *n;
    return *n;
}

std::expected<std::size_t, IoError> BufferedReader::read(std::span<char> into) {
    // With nothing buffered, the bytes go straight to the caller and skip a copy. With 300 bytes
    // buffered and room for 100, the code below copies 100 and leaves 200 for the next call.
    if (begin_ == end_) return connection_.receive(into);
    const std::size_t n = std::min(into.size(), end_ - begin_);
    std::memcpy(into.data(), buffer_.get() + begin_, n);
    consume(n);
    return n;
}

}  // namespace velloro::shell::downloads
