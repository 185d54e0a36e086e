/*
 * Validates UTF-8 and repairs it for display. One decoder step judges the sequence at a given
 * position; the prefix scan stops at the first bad one, while the lossy copy replaces it and goes
 * on.
 */
#include "velloro/platform/utf8.hpp"

namespace velloro::platform {

namespace {

// Length of the valid sequence at s[i], or 0 with `bad` set to the bytes to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t need;
    // Just the first continuation byte has a narrower range: after E0 and F0 it excludes overlong
    // forms, after ED the surrogates, and after F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else { bad = 1; return 0; }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) { bad = k; return 0; }
        const unsigned char n = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The bytes before the offending one are replaced as a unit. For E2 82 41, k is 2 at the
        // 41, so bad is 2 and decoding resumes at the letter A.
        if (n < l || n > h) { bad = k; return 0; }
    }
    return need + 1;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(bytes, i, bad);
        if (n == 0) break;
        i += n;
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // bad is at least 1 whenever n is 0, so the loop moves forward.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::expected<void, IoError> require_utf8(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    return {};
}

}  // namespace velloro::platform
