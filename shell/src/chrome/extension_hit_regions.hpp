// extension_hit_regions.hpp — where the extension window takes the mouse. The page declares hit regions;
// outside them the window lets clicks through to whatever lies beneath it. A poller thread follows the
// pointer and switches the window between the two, and the window's two page commands live here.
#pragma once
#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <velloro/framework/app.hpp>
#include <velloro/framework/invoke.hpp>

namespace velloro::shell::chrome::extension_window {

inline constexpr std::string_view window_label = "extension";
inline constexpr std::size_t max_hit_regions = 16;
inline constexpr double max_hit_coordinate = 640;  // the largest window side the options accept

// Logical pixels from the window's outer top-left corner.
struct HitRegion {
    double x = 0, y = 0, width = 0, height = 0;
    // Left and top edges inside, right and bottom edges outside.
    bool contains(double px, double py) const noexcept { return x <= px && px < x + width && y <= py && py < y + height; }
};

// The hit regions, the framework's managed state of the extension process. Until the page sets a list
// the whole window takes the mouse; an empty list lets every click through.
class HitRegions {
public:
    explicit HitRegions(bool click_through_supported) : supported_(click_through_supported) {}
    bool click_through_supported() const noexcept { return supported_; }
    void replace(std::vector<HitRegion> regions);
    // Whether the window ignores the mouse with the pointer at (px, py).
    bool ignores(double px, double py) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::vector<HitRegion>> regions_;
    const bool supported_;
};

// False on Wayland, where a program cannot follow the pointer outside its own windows.
bool click_through_supported();

// The `regions` argument of the page's call, read strictly (a key given twice is an error): the
// framework's argument-error text for a missing or malformed list, "Invalid hit regions" for one that
// breaks the limits.
std::expected<std::vector<HitRegion>, std::string> parse_hit_regions(std::string_view command,
                                                                    std::string_view args_text);

// The pointer in logical pixels of the window: (pointer − window) ÷ scale, from physical pixels.
struct WindowPoint {
    double x = 0, y = 0;
};
WindowPoint to_window_point(double pointer_x, double pointer_y, double window_x, double window_y, double scale) noexcept;

// The extension window's command handler: `extension_window_drag` and `extension_window_hit_regions`;
// any other name is not handled.
bool handle_command(framework::App& app, framework::Webview& webview, framework::Invocation& invocation,
                    framework::Responder& responder);

// Polls the pointer every 40 ms and posts a change of the window's mouse behaviour to the event loop.
// Ends when the window is gone or `stop` is set.
void run_click_through_poller(framework::App app, const std::atomic<bool>& stop);

}  // namespace velloro::shell::chrome::extension_window
