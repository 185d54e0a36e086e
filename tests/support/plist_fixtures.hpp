// plist_fixtures.hpp — binary property lists built byte by byte, in shapes that no writer makes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace velloro::testing {

// `levels` arrays, each holding `fanout` references to the next one (the last is empty): fanout 1
// nests `levels` deep, more shares one array fanout^(levels-1) times.
inline std::string binary_plist_chain(std::uint32_t levels, std::uint32_t fanout) {
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
    };
    std::string s = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < levels; ++i) {
        offsets.push_back(static_cast<std::uint32_t>(s.size()));
        const std::uint32_t refs = i + 1 == levels ? 0 : fanout;
        s += static_cast<char>(0xA0 | refs);
        for (std::uint32_t k = 0; k < refs; ++k) be32(s, i + 1);
    }
    const auto table = static_cast<std::uint32_t>(s.size());
    for (auto o : offsets) be32(s, o);
    std::string trailer(32, '\0');
    trailer[6] = 4;  // offset size
    trailer[7] = 4;  // reference size
    for (int k = 0; k < 4; ++k) {
        trailer[12 + k] = static_cast<char>(levels >> (24 - 8 * k));  // objects
        trailer[28 + k] = static_cast<char>(table >> (24 - 8 * k));   // offset table
    }
    return s + trailer;
}

}  // namespace velloro::testing
