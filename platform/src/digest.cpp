/*
 * Computes SHA-256 digests as lowercase hex, of bytes in memory or of a regular file. Both public
 * functions get a hasher, feed it through update() and pass the result of finish() to lower_hex.
 * The file is read in blocks, so memory use does not grow with its size.
 */
#include "velloro/platform/digest.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "linux/sha256.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform {
namespace {

std::string lower_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps the shifted value within 0 to 15: byte 0xAF gives digits[10] and
    // digits[15], "af".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::expected<linux_crypto::Sha256, PlatformError> hasher() {
    auto h = linux_crypto::Sha256::create();
    // The failure comes as text without an errno code, hence other().
    if (!h) return std::unexpected(PlatformError::io(IoError::other(h.error())));
    return std::move(*h);
}

}  // namespace

std::expected<std::string, PlatformError> sha256_hex(std::string_view bytes) {
    auto h = hasher();
    if (!h) return std::unexpected(std::move(h.error()));
    h->update(bytes.data(), bytes.size());
    return lower_hex(h->finish());
}

std::expected<std::string, PlatformError> sha256_file_hex(const std::filesystem::path& path, std::size_t block_bytes) {
    // A FIFO or a device would block or never end: only a regular file is hashed.
    auto file = fd_io::open_regular_file(path, fd_io::Links::Follow);
    if (!file) return std::unexpected(PlatformError::io(std::move(file.error())));
    const int fd = file->fd.get();
    auto h = hasher();
    if (!h) return std::unexpected(std::move(h.error()));
    // block_bytes must be at least 1: a read of size zero returns 0, which the loop takes for the
    // end of the file.
    auto buffer = std::make_unique<unsigned char[]>(block_bytes);
    for (;;) {
        auto n = fd_io::read_some(fd, buffer.get(), block_bytes);
        if (!n) return std::unexpected(PlatformError::io(std::move(n.error())));
        if (*n == 0) break;
        h->update(buffer.get(), *n);
    }
    return lower_hex(h->finish());
}

}  // namespace velloro::platform
