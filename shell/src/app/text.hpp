// text.hpp — the few Unicode rules that the desktop program's texts need: code points of UTF-8 text,
// white space as Unicode defines it, trimming, lower case, and cutting a text to a number of characters.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velloro::shell::app::text {

struct CodePoint {
    char32_t value;       // U+FFFD for a byte that starts no valid sequence
    std::size_t offset;   // of its first byte
    std::size_t length;   // in bytes
};

std::vector<CodePoint> code_points(std::string_view utf8);
bool is_white_space(char32_t c) noexcept;
// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view utf8);
// Unicode's full lower-case mapping (İ becomes i and a combining dot, a final Σ becomes ς), the same in
// every locale.
std::string to_lower(std::string_view utf8);
// The first `limit` characters; `*cut` tells whether anything was left off.
std::string_view first_chars(std::string_view utf8, std::size_t limit, bool* cut = nullptr);

}  // namespace velloro::shell::app::text
