/*
 * Lets a page drive the native window that holds it. The route table pairs each command name with
 * an instance of on_window, which looks the window up by the calling webview's label and either
 * rejects the call or passes the window to the command's body. The body calls the matching public
 * function and settles the responder once, with null, a value or an error text. Nothing is kept
 * between calls: the maximized and full-screen state is read from the window each time.
 */
#include "web/window_commands.hpp"

#include <fmt/format.h>

#include "chrome/visibility.hpp"

namespace velloro::shell::web::window_commands {
namespace {

std::expected<void, std::string> as_text(std::expected<void, framework::Error> r) {
    // Only the message goes on to the page; it can be moved out because r is this function's own
    // copy.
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
    // Reached only after a successful minimize; a refused one returns its error above and
    // schedules nothing.
    chrome::schedule_window_hidden_refresh(app);
    return {};
}

std::expected<bool, std::string> window_toggle_maximize(const framework::Window& window) {
    // A state that cannot be read counts as not maximized, so the call then maximizes and answers
    // true.
    const bool maximized = window.is_maximized().value_or(false);
    auto changed = as_text(maximized ? window.unmaximize() : window.maximize());
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The opposite of the state read before the change, not a second reading of the window.
    return !maximized;
}

std::expected<void, std::string> window_start_dragging(const framework::Window& window) {
    return as_text(window.start_dragging());
}

WindowChromeState window_chrome_state(const framework::Window& window) {
    // A failed query shows as false, so this function has no error to report.
    return WindowChromeState{window.is_maximized().value_or(false), window.is_fullscreen().value_or(false)};
}

namespace {

namespace table = command_table;
using table::Guard;

void answer(const framework::Responder& responder, std::expected<void, std::string> result) {
    if (result) responder.resolve(nullptr);
    else responder.reject(std::move(result.error()));
}

// Each command acts on the window that holds the calling webview.
template <void (*Body)(table::Call&, const framework::Window&)> void on_window(table::Call& call) {
    // Body is a template argument, so each command becomes a plain function the table can point
    // to, and it runs only once a window was found.
    auto window = window_of(call.app, call.webview);
    if (!window) return call.responder.reject(std::move(window.error()));
    Body(call, *window);
}

void close_command(table::Call& call, const framework::Window& window) { answer(call.responder, window_close(window)); }

void minimize_command(table::Call& call, const framework::Window& window) {
    answer(call.responder, window_minimize(call.app, window));
}

void toggle_maximize_command(table::Call& call, const framework::Window& window) {
    if (auto maximized = window_toggle_maximize(window)) call.responder.resolve(*maximized);
    else call.responder.reject(std::move(maximized.error()));
}

void start_dragging_command(table::Call& call, const framework::Window& window) {
    answer(call.responder, window_start_dragging(window));
}

void chrome_state_command(table::Call& call, const framework::Window& window) {
    call.responder.resolve_ordered(window_chrome_state(window).to_json());
}

constexpr table::Route rows[] = {
    table::row<&on_window<close_command>>("window_close", Guard::None),
    table::row<&on_window<minimize_command>>("window_minimize", Guard::None),
    table::row<&on_window<toggle_maximize_command>>("window_toggle_maximize", Guard::None),
    table::row<&on_window<start_dragging_command>>("window_start_dragging", Guard::None),
    table::row<&on_window<chrome_state_command>>("window_chrome_state", Guard::None),
};

}  // namespace

// rows has static storage, so a table that refers to it stays valid after the return.
command_table::Table routes() { return rows; }

}  // namespace velloro::shell::web::window_commands
