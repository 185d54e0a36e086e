// text.cpp — UTF-8 decoding by hand: the texts are short, and a library would bring a locale with it.
#include "app/text.hpp"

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

std::string_view first_chars(std::string_view s, std::size_t limit, bool* cut) {
    const auto cps = code_points(s);
    if (cut) *cut = cps.size() > limit;
    if (cps.size() <= limit) return s;
    return s.substr(0, cps[limit].offset);
}

}  // namespace velloro::shell::app::text
