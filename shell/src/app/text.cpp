// text.cpp — UTF-8 decoding by hand: the texts are short, and a library would bring a locale with it.
// Case mapping reads GLib's character tables, which depend on no locale.
#include "app/text.hpp"

#include <glib.h>

namespace velloro::shell::app::text {

std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
        bool valid = n != 0 && i + n <= s.size();
        for (std::size_t k = 1; valid && k < n; ++k) {
            const auto cont = static_cast<unsigned char>(s[i + k]);
            valid = (cont & 0xc0) == 0x80;
            c = (c << 6) | (cont & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        valid = valid && !(n == 2 && c < 0x80) && !(n == 3 && c < 0x800) && !(n == 4 && c < 0x10000) &&
                !(c >= 0xd800 && c <= 0xdfff) && c <= 0x10ffff;
        if (!valid) n = 1, c = 0xfffd;
        out.push_back({c, i, n});
        i += n;
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    const auto cps = code_points(s);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_white_space(cps[b].value)) ++b;
    while (e > b && is_white_space(cps[e - 1].value)) --e;
    if (b == e) return s.substr(0, 0);
    return s.substr(cps[b].offset, cps[e - 1].offset + cps[e - 1].length - cps[b].offset);
}

namespace {

void append_utf8(std::string& out, char32_t c) {
    char bytes[6];
    out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(static_cast<gunichar>(c), bytes)));
}

bool is_cased(char32_t c) {
    const auto type = g_unichar_type(static_cast<gunichar>(c));
    return type == G_UNICODE_UPPERCASE_LETTER || type == G_UNICODE_LOWERCASE_LETTER || type == G_UNICODE_TITLECASE_LETTER;
}

bool is_case_ignorable(char32_t c) {
    switch (g_unichar_type(static_cast<gunichar>(c))) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_FORMAT:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_MODIFIER_SYMBOL: return true;
        default: return c == 0x27 || c == 0x2e || c == 0x3a || c == 0x5e || c == 0x60 || c == 0xb7 || c == 0x2019;
    }
}

// Σ ends a word when a cased letter comes before it and none after it (case-ignorable ones skipped).
bool is_final_sigma(const std::vector<CodePoint>& cps, std::size_t at) {
    std::size_t before = at;
    while (before > 0 && is_case_ignorable(cps[before - 1].value)) --before;
    if (before == 0 || !is_cased(cps[before - 1].value)) return false;
    std::size_t after = at + 1;
    while (after < cps.size() && is_case_ignorable(cps[after].value)) ++after;
    return after == cps.size() || !is_cased(cps[after].value);
}

}  // namespace

std::string to_lower(std::string_view s) {
    const auto cps = code_points(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i].value;
        if (c == 0x130) {
            out += "i\xcc\x87";
        } else if (c == 0x3a3) {
            append_utf8(out, is_final_sigma(cps, i) ? 0x3c2 : 0x3c3);
        } else {
            append_utf8(out, g_unichar_tolower(static_cast<gunichar>(c)));
        }
    }
    return out;
}

std::string_view first_chars(std::string_view s, std::size_t limit, bool* cut) {
    const auto cps = code_points(s);
    if (cut) *cut = cps.size() > limit;
    if (cps.size() <= limit) return s;
    return s.substr(0, cps[limit].offset);
}

}  // namespace velloro::shell::app::text
