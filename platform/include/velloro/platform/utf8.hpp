// utf8.hpp — byte strings shown as text.
#pragma once
#include <string>
#include <string_view>

namespace velloro::platform {

bool is_valid_utf8(std::string_view bytes) noexcept;
// The length of the longest valid prefix: where the first invalid or incomplete sequence starts.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;
// Invalid sequences become U+FFFD, one for each maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velloro::platform
