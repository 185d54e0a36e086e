// zoom.hpp — the page zoom of window "main" and its settings file desktop-shell-zoom-v1.json.
//
// For now the controller holds the default percent only: the zoom ladder, the file and the zoom
// commands come later; start-up and exit already call these in their places.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/locked.hpp"

namespace velloro::shell::chrome::zoom {

inline constexpr std::uint16_t default_percent = 100;

struct ZoomController {
    std::uint16_t percent = default_percent;

    static ZoomController load(const std::filesystem::path& data_dir);
};

using SharedController = std::shared_ptr<app::Locked<ZoomController>>;
using SharedLastSaved = std::shared_ptr<app::Locked<std::optional<std::uint16_t>>>;

}  // namespace velloro::shell::chrome::zoom

namespace velloro::shell::chrome {

// Saves the percent when it changed since the last save. Takes `last_saved` before the controller.
void persist_latest_zoom(const zoom::SharedController& controller, const zoom::SharedLastSaved& last_saved,
                         const std::filesystem::path& data_dir);

}  // namespace velloro::shell::chrome
