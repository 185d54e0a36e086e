// naming.hpp — where a downloaded file goes and what it is called. A name from the page, the Web service
// or a URL can never leave the download folder or overwrite a file: names are one plain component, the
// final name is the first free " (n)" candidate, and the bytes arrive in a hidden part file first.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velloro/platform/error.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::shell::downloads {

using platform::IoError;
using platform::UniqueFd;

// The longest file name in bytes that most Linux file systems take.
inline constexpr std::size_t default_name_max = 255;

// The Downloads folder when it is (or can be made) a folder, else the home folder.
std::filesystem::path select_download_dir(const std::optional<std::filesystem::path>& downloads,
                                          const std::filesystem::path& home);

// The text without control characters and surrounding white space, when that is one plain file name.
std::optional<std::string> sanitize_filename(std::string_view text);
// A URL path segment percent-decoded ("+" stays), when that gives non-empty UTF-8. Not sanitised.
std::optional<std::string> decode_url_basename(std::string_view segment);
// The sanitised name of a Content-Disposition value; filename* wins over filename.
std::optional<std::string> parse_content_disposition_filename(std::string_view value);

// The longest name that `folder` takes, from the file system when it says.
std::size_t name_max_of(const std::filesystem::path& folder);
// A name cut to `name_max` bytes at a character boundary, keeping its extension where it fits.
std::string fit_name_length(std::string_view name, std::size_t name_max);

// Candidate n of a final name: the name itself, then "stem (n).ext"; a stem is shortened so that the
// candidate stays within `name_max`. Nothing when no absolute path results.
std::optional<std::filesystem::path> candidate_path(const std::filesystem::path& folder, std::string_view name,
                                                    std::uint32_t n, std::size_t name_max = default_name_max);

// ".velloro-<token>.part", the token made of the id's first 48 letters, digits, "_" and "-" ("item"
// when none), and "-<n>" before ".part" on a collision.
std::string part_file_token(std::string_view id);
std::string part_file_name(std::string_view token, std::uint32_t n);

struct PartFile {
    UniqueFd file;
    std::filesystem::path path;
};
// Created new and exclusively in `folder`, for writing.
std::expected<PartFile, IoError> create_part_file(const std::filesystem::path& folder, std::string_view id);

// Removes the part file when it is dropped still armed: a download that never reached its final name
// leaves nothing behind.
class PartFileGuard {
public:
    explicit PartFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    PartFileGuard(const PartFileGuard&) = delete;
    PartFileGuard& operator=(const PartFileGuard&) = delete;
    ~PartFileGuard();
    void disarm() noexcept { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

}  // namespace velloro::shell::downloads
