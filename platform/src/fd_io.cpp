/*
 * Reads, writes and opens files through descriptors, with failures returned as IoError. The
 * transfer functions retry after a signal and go on after partial transfers. The open functions
 * accept regular files only and return the descriptor together with its fstat result.
 * read_file_bounded joins both halves: open, check the size, then read under the same limit.
 */
#include "velloro/platform/fd_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velloro::platform::fd_io {
namespace {

// Shared by write_all and send_all, which differ only in the system call. Empty input succeeds
// without calling it. After an error, part of the bytes may already have been written.
template <class Write> std::expected<void, IoError> write_loop(std::string_view bytes, Write write) {
    while (!bytes.empty()) {
        const ssize_t n = write(bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        // Without this, a call that keeps accepting nothing would loop for ever.
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The one error for every exceeded limit, so callers see EFBIG whether fstat or the reading found
// it.
IoError too_large() { return IoError::from_errno(EFBIG); }

}  // namespace

// May return fewer bytes than asked for; 0 means end of file when size is not zero.
std::expected<std::size_t, IoError> read_some(int fd, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(IoError::last_os_error());
    }
}

std::expected<void, IoError> read_exact(int fd, void* buffer, std::size_t size) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
        auto n = read_some(fd, at, size);
        if (!n) return std::unexpected(std::move(n.error()));
        // The input ended early. The bytes read so far are in the buffer, but their number is not
        // reported.
        if (*n == 0) return std::unexpected(IoError::other("failed to fill whole buffer"));
        at += *n;
        size -= *n;
    }
    return {};
}

std::expected<std::string, IoError> read_all(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        // One byte beyond the limit tells a file that is too large from one that fits exactly.
        const std::size_t room = limit - bytes.size();
        // bytes never grows past limit, so room cannot wrap around. With limit 10, the first read
        // asks for 11: a file of 10 bytes gives 10, then 0 on the next read, and is returned; one
        // of 11 bytes gives 11, more than room, and fails.
        const std::size_t want = room >= sizeof buffer ? sizeof buffer : room + 1;
        auto n = read_some(fd, buffer, want);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return bytes;
        if (*n > room) return std::unexpected(too_large());
        bytes.append(buffer, *n);
    }
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    return write_loop(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

// MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that would end
// the process.
std::expected<void, IoError> send_all(int socket, std::string_view bytes) {
    return write_loop(bytes,
                      [socket](std::string_view rest) { return ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

std::expected<RegularFile, IoError> open_regular_file(int dir, const std::filesystem::path& path, Links links) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file reads the same with it.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Applies to the last part of the path; links in its directories are still followed.
    if (links == Links::NoFollow) flags |= O_NOFOLLOW;
    RegularFile file{UniqueFd(::openat(dir, path.c_str(), flags)), {}};
    if (!file.fd) return std::unexpected(IoError::last_os_error());
    // Asks about the open descriptor, not the path, so the file checked is the file returned even
    // if the path is replaced meanwhile.
    if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(file.status.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
    return file;
}

std::expected<RegularFile, IoError> open_regular_file(const std::filesystem::path& path, Links links) {
    return open_regular_file(AT_FDCWD, path, links);
}

std::expected<RegularFile, IoError> open_regular_file_for_writing(int dir, const std::filesystem::path& path,
                                                                  Access access, mode_t mode) {
    // There is no O_TRUNC, so an existing file keeps its contents, and `mode` counts only when the
    // file is created. O_NONBLOCK lets the open of a FIFO without a reader fail at once instead of
    // waiting.
    int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    flags |= access == Access::Append ? O_WRONLY | O_APPEND : O_RDWR;
    RegularFile file{UniqueFd(::openat(dir, path.c_str(), flags, mode)), {}};
    if (!file.fd) return std::unexpected(IoError::last_os_error());
    if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(file.status.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
    // Writes to a regular file block as usual; only the open had to avoid waiting.
    const int status = ::fcntl(file.fd.get(), F_GETFL);
    // The flags are read first because F_SETFL replaces the whole set; writing 0 would also clear
    // O_APPEND.
    if (status < 0 || ::fcntl(file.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return std::unexpected(IoError::last_os_error());
    return file;
}

std::expected<RegularFile, IoError> open_regular_file_for_writing(const std::filesystem::path& path, Access access,
                                                                  mode_t mode) {
    return open_regular_file_for_writing(AT_FDCWD, path, access, mode);
}

std::expected<std::string, IoError> read_file_bounded(int dir, const std::filesystem::path& path, std::size_t limit,
                                                      Links links) {
    auto file = open_regular_file(dir, path, links);
    if (!file) return std::unexpected(std::move(file.error()));
    // Turns away a large file before reading it. read_all applies the limit again, since the file
    // can grow after fstat.
    if (static_cast<std::uintmax_t>(file->status.st_size) > limit) return std::unexpected(too_large());
    return read_all(file->fd.get(), limit);
}

std::expected<std::string, IoError> read_file_bounded(const std::filesystem::path& path, std::size_t limit,
                                                      Links links) {
    return read_file_bounded(AT_FDCWD, path, limit, links);
}

}  // namespace velloro::platform::fd_io
