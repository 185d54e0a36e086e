/*
 * Scans the open windows for a live one, other than the given label, whose label has the preview
 * prefix.
 */
#include "preview_window.hpp"

namespace velloro::shell::preview_window {

bool has_other_preview_windows(const framework::App& app, std::string_view label) {
    for (const auto& window : app.windows())
        if (window.is_alive() && window.label() != label && window.label().starts_with(label_prefix)) return true;
    return false;
}

}  // namespace velloro::shell::preview_window
