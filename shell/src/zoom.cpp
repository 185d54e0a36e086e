#include "zoom.hpp"

namespace velloro::shell::zoom {

ZoomController ZoomController::load(const std::filesystem::path&) { return ZoomController{}; }

}  // namespace velloro::shell::zoom

namespace velloro::shell {

void persist_latest_zoom(const zoom::SharedController& controller, const zoom::SharedLastSaved& last_saved,
                         const std::filesystem::path&) {
    auto saved = last_saved->lock();
    const auto percent = controller->lock()->percent;
    if (*saved == percent) return;
    // Nothing changes the percent yet, so there is nothing to write.
}

}  // namespace velloro::shell
