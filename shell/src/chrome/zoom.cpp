#include "chrome/zoom.hpp"

namespace velloro::shell::chrome::zoom {

ZoomController ZoomController::load(const std::filesystem::path&) { return ZoomController{}; }

}  // namespace velloro::shell::chrome::zoom

namespace velloro::shell::chrome {

void persist_latest_zoom(const zoom::SharedController& controller, const zoom::SharedLastSaved& last_saved,
                         const std::filesystem::path&) {
    auto saved = last_saved->lock();
    const auto percent = controller->lock()->percent;
    if (*saved == percent) return;
    // Nothing changes the percent yet, so there is nothing to write.
}

}  // namespace velloro::shell::chrome
