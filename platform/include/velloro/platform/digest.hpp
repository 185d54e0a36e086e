// digest.hpp — SHA-256 digests as 64 lower-case hexadecimal digits.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velloro/platform/error.hpp"

namespace velloro::platform {

std::expected<std::string, PlatformError> sha256_hex(std::string_view bytes);
// The file (links followed) is read in blocks of `block_bytes`; an open or read error is `Io`, and so
// is anything but a regular file (EINVAL), which is never read.
std::expected<std::string, PlatformError> sha256_file_hex(const std::filesystem::path& path, std::size_t block_bytes);

}  // namespace velloro::platform
