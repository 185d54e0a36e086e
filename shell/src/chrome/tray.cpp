#include "chrome/tray.hpp"

namespace velloro::shell::chrome::tray {

std::expected<void, std::string> install(const framework::App&, const std::string&) { return {}; }

}  // namespace velloro::shell::chrome::tray
