// tiff_fixture.hpp — a valid RGB TIFF of any size in one shade of grey, PackBits-compressed, so that
// even a picture of many megapixels is a small file.
#pragma once
#include <cstdint>
#include <string>

namespace velloro::testing {

inline std::string tiff_image(std::uint32_t width, std::uint32_t height, std::uint8_t grey = 0x80) {
    // One row of pixels (every byte the same), packed into runs of at most 128 bytes.
    std::string row_packed;
    for (std::size_t left = std::size_t{width} * 3; left > 0;) {
        const std::size_t run = left < 128 ? left : 128;
        if (run == 1) row_packed += '\0';
        else row_packed += static_cast<char>(257 - run);
        row_packed += static_cast<char>(grey);
        left -= run;
    }
    std::string strip;
    for (std::uint32_t y = 0; y < height; ++y) strip += row_packed;

    std::string out = std::string("II*\0", 4);
    auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xff), out += static_cast<char>(v >> 8); };
    auto u32 = [&](std::uint32_t v) { u16(static_cast<std::uint16_t>(v & 0xffff)), u16(static_cast<std::uint16_t>(v >> 16)); };
    constexpr std::uint16_t entries = 10;
    const std::uint32_t bits_at = 8 + 2 + entries * 12 + 4;
    const std::uint32_t strip_at = bits_at + 6;
    u32(8);
    u16(entries);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        u16(tag), u16(type), u32(1);
        if (type == 3) u16(static_cast<std::uint16_t>(value)), u16(0);
        else u32(value);
    };
    entry(256, 4, width);
    entry(257, 4, height);
    u16(258), u16(3), u32(3), u32(bits_at);  // BitsPerSample 8,8,8
    entry(259, 3, 32773);                    // PackBits
    entry(262, 3, 2);                        // RGB
    entry(273, 4, strip_at);
    entry(277, 3, 3);
    entry(278, 4, height);
    entry(279, 4, static_cast<std::uint32_t>(strip.size()));
    entry(284, 3, 1);
    u32(0);
    u16(8), u16(8), u16(8);
    return out + strip;
}

}  // namespace velloro::testing
