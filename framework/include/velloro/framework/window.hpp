// window.hpp — top-level windows, each holding one main webview (and any child webviews over it).
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velloro/framework/error.hpp"
#include "velloro/framework/geometry.hpp"
#include "velloro/framework/webview.hpp"

namespace velloro::framework {

enum class Theme { Light, Dark };

struct WindowOptions {
    std::string label{};
    std::string title{};
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size{};
    std::optional<Position> position{};  // none: the window manager places it
    bool visible = false;              // windows are created hidden unless asked
    bool focused = true;               // false: showing the window does not give it the focus
    bool decorations = true;
    bool resizable = true;
    // Off: the window manager offers no control for it.
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool always_on_top = false;
    bool skip_pager = false;           // not listed in workspace switchers
    // An RGBA visual: what the window's webviews leave transparent shows what lies beneath (under a
    // compositing window manager).
    bool transparent = false;
    bool fit_to_work_area = false;     // keep the new window inside its monitor's work area
    bool menu_bar = false;             // shows the application's menu bar above its webviews
    std::optional<Theme> theme{};        // none: the system's
};

struct WindowEvent {
    enum class Kind { Moved, Resized, Focused, Unfocused, CloseRequested, Destroyed, Occluded, Unoccluded };
    Kind kind{};
    Position position{};  // Moved
    Size size{};          // Resized (inner size)

    // CloseRequested only: keep the window open.
    void prevent_close() const { *close_prevented = true; }
    std::shared_ptr<bool> close_prevented = std::make_shared<bool>(false);
};

namespace detail {
struct WindowRecord;
}

// A handle to a window. Copies refer to the same window; calls fail once it is destroyed. Every call
// that touches the toolkit must run on the main thread (others return an error).
class Window {
public:
    explicit Window(std::shared_ptr<detail::WindowRecord> record) : record_(std::move(record)) {}

    const std::string& label() const;
    bool is_alive() const;
    std::optional<Webview> webview() const;

    std::expected<void, Error> show() const;
    std::expected<void, Error> hide() const;
    // Show, raise and focus.
    std::expected<void, Error> present() const;
    std::expected<void, Error> minimize() const;
    std::expected<void, Error> unminimize() const;
    std::expected<void, Error> maximize() const;
    std::expected<void, Error> unmaximize() const;
    std::expected<void, Error> set_fullscreen(bool fullscreen) const;
    std::expected<void, Error> set_focus() const;
    std::expected<void, Error> set_title(const std::string& title) const;
    std::expected<void, Error> set_skip_taskbar(bool skip) const;
    std::expected<void, Error> set_theme(std::optional<Theme> theme) const;
    std::expected<void, Error> set_position(Position position) const;
    std::expected<void, Error> set_size(Size inner_size) const;
    // Asks to close: the window event handler sees CloseRequested and may keep the window.
    std::expected<void, Error> close() const;
    // Destroys the window without asking.
    std::expected<void, Error> destroy() const;
    // Starts moving the window with the pointer, from the last button press inside it.
    std::expected<void, Error> start_dragging() const;
    // Input passes through the window to what lies below it (an empty X input shape), or no longer.
    std::expected<void, Error> set_ignore_cursor_events(bool ignore) const;

    std::expected<bool, Error> is_visible() const;
    // On screen as the display sees it: shown and mapped by the window manager (a window just shown
    // is not yet).
    std::expected<bool, Error> is_mapped() const;
    std::expected<bool, Error> is_minimized() const;
    std::expected<bool, Error> is_maximized() const;
    std::expected<bool, Error> is_fullscreen() const;
    std::expected<bool, Error> is_focused() const;
    // Fully covered by other windows (X11 visibility).
    std::expected<bool, Error> is_occluded() const;
    std::expected<Position, Error> outer_position() const;
    std::expected<Size, Error> inner_size() const;
    std::expected<Size, Error> outer_size() const;
    // The area that holds the main webview and the child webviews over it: the inner size without the
    // menu bar.
    std::expected<Size, Error> content_size() const;
    std::expected<double, Error> scale_factor() const;
    std::expected<std::optional<Monitor>, Error> current_monitor() const;
    std::expected<std::optional<Monitor>, Error> primary_monitor() const;
    std::expected<std::vector<Monitor>, Error> available_monitors() const;

    // Adds a child webview at `options.bounds` over the main webview.
    std::expected<Webview, Error> add_child_webview(WebviewOptions options) const;
    // The GtkWindow, for the program's native bridges.
    std::expected<void*, Error> native_handle() const;

    const std::shared_ptr<detail::WindowRecord>& record() const { return record_; }

private:
    std::shared_ptr<detail::WindowRecord> record_{};
};

}  // namespace velloro::framework
