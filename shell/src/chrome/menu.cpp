#include "chrome/menu.hpp"

namespace velloro::shell::chrome::menu {

std::expected<void, std::string> install(const framework::App&, const std::string&) { return {}; }

std::expected<void, std::string> set_accelerators_suppressed(const framework::App&, bool) { return {}; }

}  // namespace velloro::shell::chrome::menu
