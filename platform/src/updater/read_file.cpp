/*
 * Reads a file whole up to a byte limit, following or refusing a symbolic link at the end of the
 * path as the caller chooses, and turns invalid UTF-8 into an IoError.
 */
#include "velloro/platform/updater/read_file.hpp"

#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::platform::updater {

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                      FinalLink link) {
    return fd_io::read_file_bounded(path, limit, link == FinalLink::Refuse ? fd_io::Links::NoFollow : fd_io::Links::Follow);
}

std::expected<void, IoError> require_utf8(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    return {};
}

}  // namespace velloro::platform::updater
