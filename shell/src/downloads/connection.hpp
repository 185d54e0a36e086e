// connection.hpp — the TCP connection of one download: connect with a time-out to an IPv4 or IPv6
// address, receive with a bounded wait, and a buffered reader that keeps the body bytes that arrive
// together with the response head.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::shell::downloads {

using platform::IoError;
using platform::UniqueFd;

// An IPv4 or IPv6 socket address.
class SocketAddress {
public:
    static SocketAddress v4_loopback(std::uint16_t port);
    static SocketAddress v6_loopback(std::uint16_t port);
    const sockaddr* raw() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t length() const noexcept { return length_; }
    int family() const noexcept { return storage_.ss_family; }
    // "127.0.0.1:80", "[::1]:80".
    std::string text() const;
    bool operator==(const SocketAddress& o) const { return text() == o.text(); }

private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

// A receive that waited its whole read time-out, or was interrupted: the caller checks its flags and
// tries again.
bool is_retryable(const IoError& error) noexcept;

class Connection {
public:
    explicit Connection(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    // Gives up after `timeout`; the connection is blocking afterwards.
    static std::expected<Connection, IoError> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

    int fd() const noexcept { return fd_.get(); }
    // A second descriptor of the same socket, for shutting it down from another thread.
    std::expected<UniqueFd, IoError> try_clone() const;
    std::expected<void, IoError> set_read_timeout(std::chrono::milliseconds timeout) const;
    std::expected<void, IoError> set_write_timeout(std::chrono::milliseconds timeout) const;
    // All of `bytes`; an interrupted send is repeated, one that accepts nothing is an error.
    std::expected<void, IoError> write_all(std::string_view bytes) const;
    // One receive: the byte count, 0 at the end of the stream.
    std::expected<std::size_t, IoError> receive(std::span<char> into) const;

private:
    UniqueFd fd_;
};

// Shuts a socket down in both directions; a receive blocked on it returns at once.
void shutdown_both(int socket) noexcept;

class BufferedReader {
public:
    explicit BufferedReader(const Connection& connection, std::size_t capacity = 65'536);

    std::string_view buffered() const noexcept { return {buffer_.get() + begin_, end_ - begin_}; }
    void consume(std::size_t n) noexcept;
    // One receive into the empty buffer; the new byte count, 0 at the end of the stream.
    std::expected<std::size_t, IoError> fill();
    // Buffered bytes when there are any, else one receive straight into `into`.
    std::expected<std::size_t, IoError> read(std::span<char> into);

private:
    const Connection& connection_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace velloro::shell::downloads
