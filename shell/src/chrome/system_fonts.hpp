// system_fonts.hpp — the font families installed on the computer, for the Web page's font pickers: the
// names fontconfig reports, split at commas, cleaned, de-duplicated without regard to case and sorted.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "web/command_table.hpp"

namespace velloro::shell::chrome::system_fonts {

// Pieces with a control character, blank ones and hidden ones (a leading ".") are left out; of names
// equal in lower case the first one met stays; sorted by lower-case form, byte by byte.
std::vector<std::string> normalize_font_families(const std::vector<std::string>& names);

// Blocking: enumerates anew on every call.
std::expected<std::vector<std::string>, std::string> list_system_font_families();

// The page command `list_system_fonts`: the enumeration runs on the blocking pool.
void list_system_fonts(web::command_table::Call& call);

}  // namespace velloro::shell::chrome::system_fonts
