/*
 * Installs nothing and reports success, so setup carries on past it.
 */
#include "tray.hpp"

namespace velloro::shell::tray {

std::expected<void, std::string> install(const framework::App&, const std::string&) { return {}; }

}  // namespace velloro::shell::tray
