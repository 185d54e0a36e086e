// main_window.hpp — window "main" and the first steps of its page flow: creating it on an embedded
// page, showing it, and asking the watch thread to start the Web service.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <velloro/framework/app.hpp>
#include <velloro/framework/webview.hpp>

namespace velloro::shell::web {

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view web_watcher_stopped = "The desktop Web service watcher stopped.";

std::string main_user_agent();

// Creates window "main", hidden, on the embedded page `path` ("/loading.html" or "/onboarding.html").
std::expected<void, std::string> create_main_window(const framework::App& app, std::string_view path);
// Brings window "main" forward (creating it if needed); a route waits for the Web UI.
void show_main(const framework::App& app, std::optional<std::string> route);
void show_onboarding(const framework::App& app);
void relaunch_onboarding(const framework::App& app);
// Wakes the thread "web-service-watch"; `reset` also puts the loading page back.
void begin_web(const framework::App& app, bool reset);

// Measurement seam for the start-up benchmark: called on the main thread whenever a page load of the
// webview "main" starts (is committed) or finishes. The program itself sets none.
void set_main_load_observer(std::function<void(framework::PageLoadEvent event, const std::string& url)> observer);

}  // namespace velloro::shell::web
