// read_file.hpp — whole-file reads of files that other programs write: only a regular file is read
// (a FIFO or a device is refused before a read could block or never end), and never past a bound.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velloro/platform/error.hpp"

namespace velloro::platform::updater {

enum class FinalLink { Follow, Refuse };

// The file's bytes. A file that is not a regular file fails with EINVAL, a longer one than `limit`
// with EFBIG; a refused final link fails with ELOOP.
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                      FinalLink link);

// Text that must be UTF-8, as a reader of a text file expects it.
std::expected<void, IoError> require_utf8(std::string_view bytes);

}  // namespace velloro::platform::updater
