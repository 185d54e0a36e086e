// settings_file.hpp — the settings files of the data directory (zoom, window state): read bounded,
// as regular files only, never through a link; written whole through a temporary file and a rename.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velloro::shell::chrome::settings_file {

// More than this is not a settings file of ours.
inline constexpr std::size_t max_bytes = 16 * 1024;

// The whole file; none when it is missing, not a regular file, a link, unreadable or over the limit.
std::optional<std::string> read(const std::filesystem::path& path);

// Creates the directory (and its parents) and replaces `name` in it with `bytes`; the error text.
std::expected<void, std::string> write(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

}  // namespace velloro::shell::chrome::settings_file
