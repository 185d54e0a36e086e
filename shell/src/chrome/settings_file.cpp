/*
 * Reads small settings files under a size limit and replaces them atomically in a directory
 * created on demand.
 */
#include "chrome/settings_file.hpp"

#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/error.hpp>
#include <velloro/platform/fd_io.hpp>

namespace velloro::shell::chrome::settings_file {

// Every failure becomes none, so a caller cannot tell a missing file from an oversized one.
std::optional<std::string> read(const std::filesystem::path& path) {
    auto text = platform::fd_io::read_file_bounded(path, max_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::expected<void, std::string> write(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
    std::error_code ec;
    // A directory that already exists is no error here.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(platform::IoError::from_errno(ec.value()).display());
    // Mode 0600: only the owner may read or write the file.
    auto written = platform::write_file_atomically(dir / name, bytes, 0600);
    if (!written) return std::unexpected(written.error().display());
    return {};
}

}  // namespace velloro::shell::chrome::settings_file
