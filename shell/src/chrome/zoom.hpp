// zoom.hpp — the page zoom of window "main" in fixed steps, remembered in desktop-shell-zoom-v1.json,
// and the three zoom commands. The native side never pushes a level to the page: the page learns it
// from the command answers and from the bridge configuration.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/locked.hpp"
#include "web/command_table.hpp"

namespace velloro::shell::chrome::zoom {

inline constexpr std::array<std::uint16_t, 11> ZOOM_LADDER = {50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200};
inline constexpr std::uint16_t default_percent = 100;
inline constexpr std::string_view file_name = "desktop-shell-zoom-v1.json";

// The ladder step a stored percent loads as: 100 for anything unreadable or outside 50..200, else the
// nearest step (100 wins a tie it takes part in, otherwise the lower step).
std::uint16_t load_percent(std::optional<std::string_view> file_text);

struct ZoomController {
    std::uint16_t percent = default_percent;  // always on the ladder
    std::uint64_t revision = 0;               // one more for each change, saturating

    // Never fails: a missing or bad file gives 100.
    static ZoomController load(const std::filesystem::path& data_dir);
    // The neighbouring step for 1 or -1 (the ends stay where they are); any other step is an error.
    std::expected<std::uint16_t, std::string> resolve_step(std::int8_t step) const;
};

// The answer of the zoom commands: {"percent":..,"ladder":[..],"revision":..}.
nlohmann::ordered_json zoom_state(std::uint16_t percent, std::uint64_t revision);

// Writes {"percent":N} and a line feed; the error text.
std::expected<void, std::string> persist(const std::filesystem::path& data_dir, std::uint16_t percent);

using SharedController = std::shared_ptr<app::Locked<ZoomController>>;
using SharedLastSaved = std::shared_ptr<app::Locked<std::optional<std::uint16_t>>>;

// The zoom commands. Set and step run on the blocking pool, one at a time (`zoom_update_lock`): the
// new factor goes to the calling webview through the main thread before the controller takes it, so a
// level that could not be applied is never stored.
void window_zoom_get(web::command_table::Call& call);
void window_zoom_set(web::command_table::Call& call, std::uint16_t percent);
void window_zoom_step(web::command_table::Call& call, std::int8_t delta);

}  // namespace velloro::shell::chrome::zoom

namespace velloro::shell::chrome {

// Saves the percent when it differs from the last save; a failure is one line on standard error and
// is tried again at the next call. Takes `last_saved` before the controller.
void persist_latest_zoom(const zoom::SharedController& controller, const zoom::SharedLastSaved& last_saved,
                         const std::filesystem::path& data_dir);

}  // namespace velloro::shell::chrome
