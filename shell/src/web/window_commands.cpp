#include "web/window_commands.hpp"

#include <fmt/format.h>

#include "chrome/visibility.hpp"

namespace velloro::shell::web::window_commands {
namespace {

std::expected<void, std::string> as_text(std::expected<void, framework::Error> r) {
    if (!r) return std::unexpected(std::move(r.error().message));
    return {};
}

}  // namespace

nlohmann::ordered_json WindowChromeState::to_json() const {
    nlohmann::ordered_json j;
    j["maximized"] = maximized;
    j["fullscreen"] = fullscreen;
    return j;
}

std::expected<framework::Window, std::string> window_of(const framework::App& app, const framework::Webview& webview) {
    auto window = app.window(webview.window_label());
    if (!window) return std::unexpected(fmt::format("window {} not found", webview.window_label()));
    return *window;
}

std::expected<void, std::string> window_close(const framework::Window& window) {
    // A close request: window "main"'s close handling turns it into hiding.
    return as_text(window.close());
}

std::expected<void, std::string> window_minimize(const framework::App& app, const framework::Window& window) {
    if (auto minimized = as_text(window.minimize()); !minimized) return minimized;
    chrome::schedule_window_hidden_refresh(app);
    return {};
}

std::expected<bool, std::string> window_toggle_maximize(const framework::Window& window) {
    const bool maximized = window.is_maximized().value_or(false);
    auto changed = as_text(maximized ? window.unmaximize() : window.maximize());
    if (!changed) return std::unexpected(std::move(changed.error()));
    return !maximized;
}

std::expected<void, std::string> window_start_dragging(const framework::Window& window) {
    return as_text(window.start_dragging());
}

WindowChromeState window_chrome_state(const framework::Window& window) {
    return WindowChromeState{window.is_maximized().value_or(false), window.is_fullscreen().value_or(false)};
}

bool route(const framework::App& app, const framework::Webview& webview, const framework::Invocation& invocation,
           const framework::Responder& responder) {
    const std::string& name = invocation.command;
    if (name != "window_close" && name != "window_minimize" && name != "window_toggle_maximize" &&
        name != "window_start_dragging" && name != "window_chrome_state")
        return false;
    auto window = window_of(app, webview);
    if (!window) {
        responder.reject(std::move(window.error()));
        return true;
    }
    auto answer_void = [&](std::expected<void, std::string> r) {
        if (r) responder.resolve(nullptr);
        else responder.reject(std::move(r.error()));
    };
    if (name == "window_close") answer_void(window_close(*window));
    else if (name == "window_minimize") answer_void(window_minimize(app, *window));
    else if (name == "window_start_dragging") answer_void(window_start_dragging(*window));
    else if (name == "window_chrome_state") responder.resolve_ordered(window_chrome_state(*window).to_json());
    else if (auto maximized = window_toggle_maximize(*window)) responder.resolve(*maximized);
    else responder.reject(std::move(maximized.error()));
    return true;
}

}  // namespace velloro::shell::web::window_commands
