// window_commands.hpp — the page's own top bar drives the native window that holds the calling webview:
// close, minimize, toggle maximize, drag, and the maximized and full-screen state. Main thread only;
// each answers at once.
#pragma once
#include <expected>
#include <string>

#include <nlohmann/json.hpp>
#include <velloro/framework/app.hpp>
#include <velloro/framework/invoke.hpp>

#include "web/command_table.hpp"

namespace velloro::shell::web::window_commands {

struct WindowChromeState {
    bool maximized = false;
    bool fullscreen = false;
    nlohmann::ordered_json to_json() const;
};

// The window that holds `webview`; the error names the missing window.
std::expected<framework::Window, std::string> window_of(const framework::App& app, const framework::Webview& webview);

std::expected<void, std::string> window_close(const framework::Window& window);
std::expected<void, std::string> window_minimize(const framework::App& app, const framework::Window& window);
// The maximized state after the call.
std::expected<bool, std::string> window_toggle_maximize(const framework::Window& window);
std::expected<void, std::string> window_start_dragging(const framework::Window& window);
WindowChromeState window_chrome_state(const framework::Window& window);

command_table::Table routes();

}  // namespace velloro::shell::web::window_commands
