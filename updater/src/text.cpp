/*
 * Cuts and cleans UTF-8 text one character at a time, so that no result splits a multi-byte
 * character of valid input. The forward walks step by the length that the lead byte gives, while
 * the backward walk in trim_end steps over continuation bytes (10xxxxxx) to find a lead. Both feed
 * decode, whose code point decides what counts as white space or as a control character. Returned
 * views point into the caller's text, which must outlive them.
 */
#include "text.hpp"

namespace velloro::updater::text {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// `n` must not run past the end of `s`, so callers clamp it. The lead byte gives its low bits and
// each continuation byte six more: E3 80 80 becomes 3 << 12 = U+3000, the ideographic space. Other
// lengths yield the first byte alone.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        default: return b(0);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode(text, start, end - start))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // A sequence cut off by the end of the text is taken as shorter, which keeps decode within
        // bounds.
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[begin])), text.size() - begin);
        if (!is_white_space(decode(text, begin, n))) break;
        begin += n;
    }
    return trim_end(text.substr(begin));
}

std::string without_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        const char32_t c = decode(text, i, n);
        // Judged on code points, since C1 controls take two bytes: C2 85 decodes to 133 and goes
        // as a whole. Tabs and line feeds are below 32 and go too.
        if (c >= 32 && (c < 127 || c > 159)) out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        if (is_white_space(decode(text, i, n))) return true;
        i += n;
    }
    return false;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        // Reached only by text without a final line feed; "a\n" gives one line, not a second empty
        // one.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string join_trimmed_lines(std::string_view text, std::string_view separator) {
    std::string out;
    for (std::string_view line : lines(text)) {
        line = trim(line);
        if (line.empty()) continue;
        if (!out.empty()) out += separator;
        out += line;
    }
    return out;
}

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The lead byte of character `count` + 1 marks the cut, so the last kept character stays
        // whole.
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string cut_characters(std::string_view text, std::size_t count, std::string_view ellipsis) {
    if (characters(text) <= count) return std::string(text);
    return std::string(first_characters(text, count)) + std::string(ellipsis);
}

}  // namespace velloro::updater::text
