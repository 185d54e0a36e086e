/*
 * Opens Unix-domain stream sockets and adjusts or queries open ones, returning system failures as
 * errors. connect and listen convert the path before they create a socket, so an overlong path
 * fails early, and the descriptor they return is owned by a UniqueFd. The other functions borrow a
 * bare descriptor and leave closing it to the caller.
 */
#include "velloro/platform/unix_socket.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace velloro::platform::unix_socket {
namespace {

std::expected<UniqueFd, IoError> new_socket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(IoError::last_os_error());
    return fd;
}

}  // namespace

std::expected<sockaddr_un, IoError> address(const std::filesystem::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const auto& text = path.native();
    // The comparison leaves room for the final zero, which the zeroed struct supplies. On Linux
    // sun_path has 108 bytes, so 107 is the longest path accepted.
    if (text.size() >= sizeof a.sun_path) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    std::memcpy(a.sun_path, text.data(), text.size());
    return a;
}

std::expected<UniqueFd, IoError> connect(const std::filesystem::path& path) {
    auto a = address(path);
    if (!a) return std::unexpected(std::move(a.error()));
    auto fd = new_socket();
    if (!fd) return fd;
    while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0)
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    return fd;
}

std::expected<UniqueFd, IoError> listen(const std::filesystem::path& path, int backlog) {
    auto a = address(path);
    if (!a) return std::unexpected(std::move(a.error()));
    auto fd = new_socket();
    if (!fd) return fd;
    // bind creates the socket file and fails if the path already exists, so the caller must clear
    // a leftover file first. Closing the descriptor does not remove the file.
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 || ::listen(fd->get(), backlog) != 0)
        return std::unexpected(IoError::last_os_error());
    return fd;
}

std::expected<void, IoError> set_timeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    // The remainder is turned into microseconds: 1500 ms gives 1 s and 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no time-out at all
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<void, IoError> set_nonblocking(int fd, bool on) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK is changed.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(IoError::last_os_error());
    if (::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0)
        return std::unexpected(IoError::last_os_error());
    return {};
}

std::expected<uid_t, IoError> peer_uid(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // The kernel recorded these credentials when the connection was set up, so a later change of
    // user by the peer does not show here.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return std::unexpected(IoError::last_os_error());
    return cred.uid;
}

}  // namespace velloro::platform::unix_socket
