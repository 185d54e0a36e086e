#include "chrome/extension_window.hpp"

namespace velloro::shell::chrome::extension_window {

std::expected<void, std::string> run(std::span<const std::string> args) {
    if (args.size() != 1) return std::unexpected(std::string(usage_text));
    // The window of this mode is not part of this build yet.
    return std::unexpected(std::string("The extension window mode is not available in this build"));
}

}  // namespace velloro::shell::chrome::extension_window
