// atomic_write.hpp — a whole file written through a temporary file in the same directory
// (".tmp" and six random characters), synced, then renamed over the target.
#pragma once
#include <expected>
#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform {

// The temporary file, removed on destruction unless it was committed.
class TemporaryFile {
public:
    // Creates ".tmpXXXXXX" in `directory` exclusively with O_CLOEXEC and the given mode.
    static std::expected<TemporaryFile, PlatformError> create_in(const std::filesystem::path& directory,
                                                                 mode_t mode = 0600);
    // The same, with what the process's umask leaves of `mode`, as open(2) creates a file.
    static std::expected<TemporaryFile, PlatformError> create_in_umasked(const std::filesystem::path& directory,
                                                                         mode_t mode);
    TemporaryFile(TemporaryFile&&) noexcept = default;
    TemporaryFile& operator=(TemporaryFile&&) noexcept;
    ~TemporaryFile();

    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }
    std::expected<void, PlatformError> write_all(std::string_view bytes);
    std::expected<void, PlatformError> sync();
    // Closes the file and renames it over `destination`; afterwards nothing is left to remove.
    std::expected<void, PlatformError> commit(const std::filesystem::path& destination);

private:
    static std::expected<TemporaryFile, PlatformError> create(const std::filesystem::path& directory, mode_t mode,
                                                              bool exact_mode);
    TemporaryFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
};

// Six characters of [A-Za-z0-9] from the system's random source.
std::string random_alphanumeric(std::size_t count);

// Writes `bytes` to `destination` in one step as described above.
std::expected<void, PlatformError> write_file_atomically(const std::filesystem::path& destination,
                                                         std::string_view bytes, mode_t mode = 0600);

}  // namespace velloro::platform
