// window_state.hpp — window "main" reopens where the user left it. The store keeps the last normal
// frame (physical pixels) and the maximised and full-screen flags, writes them to
// main-window-state.json 300 ms after the last change of a burst (at once on close and at exit), and
// puts them back on a new window when some monitor still shows the frame.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velloro/framework/app.hpp>
#include <velloro/framework/window.hpp>

#include "app/locked.hpp"

namespace velloro::shell::chrome::window_state {

inline constexpr std::string_view file_name = "main-window-state.json";
inline constexpr std::chrono::milliseconds write_delay{300};

// Accepted when recording and when restoring, inclusive.
inline constexpr std::int32_t position_limit = 100'000;
inline constexpr std::uint32_t min_width = 400, min_height = 320, max_size = 20'000;

struct WindowState {
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<std::uint32_t> width;   // of the content area
    std::optional<std::uint32_t> height;
    bool maximized = false;
    bool fullscreen = false;
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// None for anything but the file format (keys in any order, unknown keys ignored, null or missing
// optional values absent, a missing flag false).
std::optional<WindowState> parse(std::string_view text);
// The compact object with the six keys in order, absent values as null, no final line feed.
std::string format(const WindowState& state);
// All four frame values present and within the accepted ranges.
bool frame_in_range(const WindowState& state);

// A monitor in physical pixels.
struct PhysicalRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};
PhysicalRect physical(const framework::Rect& logical, double scale);

// Where a restored frame goes: its own position when it overlaps a monitor (the primary first, then
// the list; without a primary the list's first comes first), else the top-left corner of the first
// monitor tested; none when no monitor is known. `state` has its frame in range.
std::optional<std::pair<std::int32_t, std::int32_t>> restore_position(const WindowState& state,
                                                                      const std::optional<PhysicalRect>& primary,
                                                                      const std::vector<PhysicalRect>& monitors);

class Store : public std::enable_shared_from_this<Store> {
public:
    // Never fails: a missing or bad file gives the default record.
    static std::shared_ptr<Store> load(const std::filesystem::path& data_dir);

    // Recording happens only while window "main" is shown.
    void set_capture_enabled(bool enabled) noexcept { capture_enabled_ = enabled; }
    // Records the window's state (main thread) and queues a write when it changed.
    void capture(const framework::App& app, const framework::Window& window);
    // Writes the recorded state now unless it equals the last one written.
    void flush();
    // Applies the recorded frame and flags to a new, still hidden window (main thread).
    void restore(const framework::Window& window);

    WindowState current();

private:
    struct Pending {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        WindowState current;
    };
    void write_when_due();

    std::filesystem::path dir_;
    app::Locked<Pending> pending_;
    app::Locked<WindowState> saved_;  // held for the whole of a write; taken before `pending_`
    std::atomic<bool> capture_enabled_{false};
};

}  // namespace velloro::shell::chrome::window_state
