// page_bridge.hpp — the script that window "main" runs at the start of every main-frame document, before
// the page's own scripts: the page APIs over the page commands, the entries the native side calls, zoom,
// hidden state, theme, window chrome and, on the Web UI, start-up diagnostics. The script is a fixed
// text (page_bridge.js) into which one JSON configuration is written.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace velloro::shell::web::navigation {

std::string initialization_script(std::uint16_t zoom_percent, std::string_view boot_id);

}  // namespace velloro::shell::web::navigation
