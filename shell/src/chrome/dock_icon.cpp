#include "chrome/dock_icon.hpp"

namespace velloro::shell::generated {
extern const std::uint8_t app_icon_png[];
extern const std::size_t app_icon_png_size;
}  // namespace velloro::shell::generated

namespace velloro::shell::chrome {

std::span<const std::uint8_t> app_icon_png() noexcept {
    return {generated::app_icon_png, generated::app_icon_png_size};
}

void apply_macos_dock_icon(const framework::App& app) {
    // Decoded once per thread: the toolkit keeps the image as the default icon of every window, now and
    // later, so showing the window again needs no second decode.
    thread_local bool applied = false;
    if (!applied) applied = app.set_icon_png(app_icon_png());
}

}  // namespace velloro::shell::chrome
