// utf8.hpp — byte strings shown as text.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "velloro/platform/error.hpp"

namespace velloro::platform {

bool is_valid_utf8(std::string_view bytes) noexcept;
// The length of the longest valid prefix: where the first invalid or incomplete sequence starts.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;
// Invalid sequences become U+FFFD, one for each maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// Text that must be UTF-8, as a reader of a text file expects it: "stream did not contain valid UTF-8".
std::expected<void, IoError> require_utf8(std::string_view bytes);

}  // namespace velloro::platform
