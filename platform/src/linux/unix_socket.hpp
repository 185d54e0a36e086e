// unix_socket.hpp — the few socket settings the desktop-session hand-off needs.
#pragma once
#include <chrono>
#include <expected>
#include <sys/types.h>

#include "velloro/platform/error.hpp"

namespace velloro::platform::unix_socket {

std::expected<void, IoError> set_timeouts(int fd, std::chrono::milliseconds limit);
std::expected<void, IoError> set_nonblocking(int fd, bool on);
// The user id of the process at the other end (for a listener's peer: the one that listened).
std::expected<uid_t, IoError> peer_uid(int fd);

}  // namespace velloro::platform::unix_socket
