// fd_io.hpp — whole reads and writes through file descriptors, each call retried when a signal
// interrupts it, and the reader of files that someone else may write: opened without following a
// link or blocking on a FIFO, checked to be a regular file, and read only up to a limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform::fd_io {

inline constexpr std::size_t unlimited = SIZE_MAX;

// One read(2): the byte count, 0 at end of file.
std::expected<std::size_t, IoError> read_some(int fd, void* buffer, std::size_t size);
// Exactly `size` bytes; end of file before that is "failed to fill whole buffer".
std::expected<void, IoError> read_exact(int fd, void* buffer, std::size_t size);
// Everything up to end of file. More than `limit` bytes fails with EFBIG, after reading one byte
// beyond the limit and no more.
std::expected<std::string, IoError> read_all(int fd, std::size_t limit = unlimited);

// Every byte; a write that takes none is "failed to write whole buffer".
std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// The same through send(2) with MSG_NOSIGNAL: a peer that went away is an error, not a SIGPIPE.
std::expected<void, IoError> send_all(int socket, std::string_view bytes);

enum class Links { NoFollow, Follow };

struct RegularFile {
    UniqueFd fd;
    struct stat status;  // of the open file, so what was checked is what is read
};

// Opens `path` for reading (relative to the directory fd `dir`, or AT_FDCWD) and checks the open
// file: a final symbolic link fails with ELOOP unless followed, a FIFO or device is neither waited
// for nor read, and anything but a regular file fails with EINVAL.
std::expected<RegularFile, IoError> open_regular_file(int dir, const std::filesystem::path& path,
                                                      Links links = Links::NoFollow);
std::expected<RegularFile, IoError> open_regular_file(const std::filesystem::path& path,
                                                      Links links = Links::NoFollow);

enum class Access { ReadWrite, Append };

// Opens `path` for writing (and reading, for ReadWrite), creating it with `mode` (before the umask)
// when it does not exist. A final symbolic link is never followed (ELOOP), a FIFO or device is
// neither waited for nor written, and anything but a regular file fails with EINVAL, so a name
// planted in the program's own directories cannot redirect what it writes.
std::expected<RegularFile, IoError> open_regular_file_for_writing(int dir, const std::filesystem::path& path,
                                                                  Access access, mode_t mode);
std::expected<RegularFile, IoError> open_regular_file_for_writing(const std::filesystem::path& path, Access access,
                                                                  mode_t mode);

// open_regular_file, then at most `limit` bytes (EFBIG beyond, the size checked before reading).
std::expected<std::string, IoError> read_file_bounded(int dir, const std::filesystem::path& path, std::size_t limit,
                                                      Links links = Links::NoFollow);
std::expected<std::string, IoError> read_file_bounded(const std::filesystem::path& path, std::size_t limit,
                                                      Links links = Links::NoFollow);

}  // namespace velloro::platform::fd_io
