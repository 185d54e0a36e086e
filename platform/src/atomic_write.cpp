/*
 * Replaces a file's content in one step by writing a temporary file in the destination's directory
 * and then moving it over the destination. A TemporaryFile owns its descriptor and its path, and a
 * path that is still set when the object dies is unlinked. The order is create, write, sync,
 * commit; a failure before the replacement leaves the destination as it was.
 */
#include "velloro/platform/atomic_write.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/paths.hpp"

namespace velloro::platform {

std::string random_alphanumeric(std::size_t count) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < count) {
        // Of 256 byte values, 248 to 255 are dropped; kept, they would make A to H come up five
        // times against four for the rest. Byte 130 gives index 6, a G.
        unsigned char bytes[32];
        const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        // An interrupted call yields no bytes and is simply repeated.
        if (n <= 0) continue;
        for (ssize_t k = 0; k < n && out.size() < count; ++k)
            if (bytes[k] < 248) out += alphabet[bytes[k] % 62];  // 248 = 4 * 62: no bias
    }
    return out;
}

std::expected<TemporaryFile, PlatformError> TemporaryFile::create_in(const std::filesystem::path& directory,
                                                                     mode_t mode) {
    return create(directory, mode, true);
}

// Leaves the umask in force: 0666 under umask 022 gives 0644, where create_in gives 0666.
std::expected<TemporaryFile, PlatformError> TemporaryFile::create_in_umasked(const std::filesystem::path& directory,
                                                                             mode_t mode) {
    return create(directory, mode, false);
}

std::expected<TemporaryFile, PlatformError> TemporaryFile::create(const std::filesystem::path& directory, mode_t mode,
                                                                  bool exact_mode) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = directory / (".tmp" + random_alphanumeric(6));
        // O_EXCL makes an existing name fail, so another file is never opened or truncated; the
        // loop then draws a new name.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            // Owned before fchmod, so a failure there closes and removes the new file.
            TemporaryFile file(UniqueFd(fd), std::move(path));
            // The umask must not widen or narrow the mode the caller asked for.
            if (exact_mode && ::fchmod(fd, mode) != 0) return std::unexpected(PlatformError::last_os_error());
            return file;
        }
        if (errno != EEXIST) return std::unexpected(PlatformError::last_os_error());
    }
    return std::unexpected(PlatformError::from_errno(EEXIST));
}

// The file held so far is unlinked first. The source's path is emptied so that its destructor
// leaves the moved file alone; without the self test, a self-move would delete the file.
TemporaryFile& TemporaryFile::operator=(TemporaryFile&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) ::unlink(path_.c_str());
        fd_ = std::move(o.fd_);
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

TemporaryFile::~TemporaryFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, PlatformError> TemporaryFile::write_all(std::string_view bytes) {
    if (auto r = fd_io::write_all(fd_.get(), bytes); !r) return std::unexpected(PlatformError::io(std::move(r.error())));
    return {};
}

std::expected<void, PlatformError> TemporaryFile::sync() {
    if (::fsync(fd_.get()) != 0) return std::unexpected(PlatformError::last_os_error());
    return {};
}

std::expected<void, PlatformError> TemporaryFile::commit(const std::filesystem::path& destination) {
    // release() gives up the descriptor so that the destructor does not close it again, and the
    // explicit close lets a late write error stop the replacement.
    if (::close(fd_.release()) != 0) return std::unexpected(PlatformError::last_os_error());
    auto renamed = atomic_replace_file(path_, destination);
    if (!renamed) return renamed;
    // Cleared only after success; until then the destructor still removes the temporary file.
    path_.clear();
    return {};
}

std::expected<void, PlatformError> write_file_atomically(const std::filesystem::path& destination,
                                                         std::string_view bytes, mode_t mode) {
    auto directory = destination.parent_path();
    // A bare name such as "a.json" has an empty parent, meaning the current directory.
    if (directory.empty()) directory = ".";
    auto file = TemporaryFile::create_in(directory, mode);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto w = file->write_all(bytes); !w) return w;
    // Synced before the move, so that a crash cannot leave the destination's name on unwritten
    // data.
    if (auto s = file->sync(); !s) return s;
    return file->commit(destination);
}

}  // namespace velloro::platform
