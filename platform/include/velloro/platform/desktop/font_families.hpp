// font_families.hpp — the family names of the fonts installed for the user, as fontconfig lists them:
// every family name of every font (a font can carry several), fonts and names in fontconfig's order.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace velloro::platform::desktop::font_families {

// Reads the font configuration afresh on every call, so fonts installed meanwhile are listed (and
// FONTCONFIG_FILE is honoured). Nothing when fontconfig gives no list; names that are not UTF-8 are
// left out. Blocking: it may scan font folders.
std::optional<std::vector<std::string>> available();

}  // namespace velloro::platform::desktop::font_families
