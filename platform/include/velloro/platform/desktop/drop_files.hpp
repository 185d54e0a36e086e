// drop_files.hpp — the file operations that staging of dropped files needs from the system: an open
// that refuses a symbolic link in any component of the path, a copy-on-write clone of an open file,
// and the conversion of a TIFF image to PNG with its size checked before it is decoded.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::platform::desktop::drop_files {

// Opens `path` (absolute) for reading, non-blocking and close-on-exec. A symbolic link anywhere in
// the path fails with ELOOP. Uses openat2 with RESOLVE_NO_SYMLINKS, or a walk that opens one
// component at a time with O_NOFOLLOW where the system refuses openat2.
std::expected<UniqueFd, IoError> open_no_symlinks(const std::filesystem::path& path);
// The walk alone.
std::expected<UniqueFd, IoError> open_no_symlinks_by_components(const std::filesystem::path& path);

// Creates `name` in the directory `dir` (mode `mode`, never over an existing file) as a clone of the
// open file `source`. When the file system refuses to clone (EOPNOTSUPP, EXDEV, EINVAL...) the error
// is returned and no file is left.
std::expected<void, IoError> clone_file(int source, int dir, const std::string& name, mode_t mode);

// The first image of `tiff` as PNG bytes. A width or height of 0, or more than `max_pixels` pixels,
// is refused (EINVAL) before anything is decoded, as is data that is no image; a failed encoding is EIO.
std::expected<std::string, IoError> tiff_to_png(std::string_view tiff, std::uint64_t max_pixels);

}  // namespace velloro::platform::desktop::drop_files
