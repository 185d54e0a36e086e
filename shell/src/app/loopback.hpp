// loopback.hpp — the few TCP operations of the activation protocol, on 127.0.0.1 only. Every socket is
// close-on-exec: a socket inherited by a detached service would keep the port alive after we exit.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::shell::app::loopback {

using platform::IoError;
using platform::UniqueFd;

// A listening socket bound to 127.0.0.1 on a port the system chooses; accepting never blocks.
std::expected<UniqueFd, IoError> listen_any_port();
std::expected<std::uint16_t, IoError> local_port(int socket);

// Connects to 127.0.0.1:port, giving up after `timeout`.
std::expected<UniqueFd, IoError> connect(std::uint16_t port, std::chrono::nanoseconds timeout);

std::expected<void, IoError> set_read_timeout(int socket, std::chrono::nanoseconds timeout);
std::expected<void, IoError> set_write_timeout(int socket, std::chrono::nanoseconds timeout);

// Writes all of `bytes`, resuming interrupted writes.
std::expected<void, IoError> write_all(int socket, std::string_view bytes);

// Bytes up to and including the first line feed, or up to the end of the stream; at most `limit` bytes.
std::expected<std::string, IoError> read_line(int socket, std::size_t limit);

}  // namespace velloro::shell::app::loopback
