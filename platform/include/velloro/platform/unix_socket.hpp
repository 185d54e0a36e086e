// unix_socket.hpp — stream sockets on socket files: connecting, listening, and the few settings
// the desktop-session hand-off needs.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <sys/types.h>
#include <sys/un.h>

#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform::unix_socket {

// The address of the socket file `path`; a path that does not fit is ENAMETOOLONG.
std::expected<sockaddr_un, IoError> address(const std::filesystem::path& path);
// A stream socket connected to `path`.
std::expected<UniqueFd, IoError> connect(const std::filesystem::path& path);
// A stream socket bound to `path` (which must not exist yet) and listening with `backlog`.
std::expected<UniqueFd, IoError> listen(const std::filesystem::path& path, int backlog);

std::expected<void, IoError> set_timeouts(int fd, std::chrono::milliseconds limit);
std::expected<void, IoError> set_nonblocking(int fd, bool on);
// The user id of the process at the other end (for a listener's peer: the one that listened).
std::expected<uid_t, IoError> peer_uid(int fd);

}  // namespace velloro::platform::unix_socket
