// text.hpp — how command output becomes one line of a message: lines trimmed of white space (as
// Unicode defines it), empty ones dropped, the rest joined, and long results cut by characters.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velloro::updater::text {

std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
// Any white-space character of valid UTF-8 text.
bool has_white_space(std::string_view text);
// The text without C0 and C1 control characters (and DEL).
std::string without_control_characters(std::string_view text);
bool is_blank(std::string_view text);
// Lines end at "\n"; a "\r" before it belongs to the line break.
std::vector<std::string_view> lines(std::string_view text);
// The trimmed, non-empty lines joined with `separator`.
std::string join_trimmed_lines(std::string_view text, std::string_view separator);
// Number of characters (Unicode scalar values) of UTF-8 text.
std::size_t characters(std::string_view text);
// The first `count` characters.
std::string_view first_characters(std::string_view text, std::size_t count);
// The text when it has at most `count` characters, else its first `count` followed by `ellipsis`.
std::string cut_characters(std::string_view text, std::size_t count, std::string_view ellipsis);

}  // namespace velloro::updater::text
