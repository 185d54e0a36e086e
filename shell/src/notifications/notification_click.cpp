/*
 * Carries a click from the native bridge to the page. Installing stores the application handle
 * under a mutex before it registers the callback; a click then reads that handle, cleans its ids
 * and posts a task that shows the window and evaluates a script. A click that finds no stored
 * handle, or no main webview, does nothing more.
 */
#include "notifications/notification_click.hpp"

#include <mutex>

#include <velloro/platform/desktop/notification_bridge.hpp>
#include <velloro/platform/json.hpp>

#include "chrome/visibility.hpp"
#include "notifications/macos_native.hpp"
#include "notifications/notifications.hpp"
#include "web/main_window.hpp"

namespace velloro::shell::notifications {
namespace {

std::mutex click_app_mutex;
std::optional<framework::App> click_app;

// Null, empty and all-white-space ids come back absent, so the script leaves their keys out.
std::optional<std::string> cleaned(const char* text) {
    auto value = macos_native::optional_c_str(text);
    if (!value) return std::nullopt;
    auto cut = truncate_chars(*value, id_limit);
    if (cut.empty()) return std::nullopt;
    return cut;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is not scanned again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

void install_action_handler(const framework::App& app) {
    {
        std::lock_guard lock(click_app_mutex);
        if (!click_app) click_app = app;
    }
    // Called with the mutex released, because the callback takes the same mutex through
    // action_handler_app.
    velloro_macos_notifications_install(on_notification_click);
}

std::optional<framework::App> action_handler_app() {
    std::lock_guard lock(click_app_mutex);
    return click_app;
}

extern "C" void on_notification_click(const char* session_id, const char* room_id) {
    auto app = action_handler_app();
    if (!app) return;
    // The payload owns its strings, so the posted task does not depend on the bridge's pointers.
    NotificationClickPayload payload{cleaned(session_id), cleaned(room_id)};
    (void)app->dispatch([app = *app, payload = std::move(payload)] { dispatch_notification_click(app, payload); });
}

void dispatch_notification_click(const framework::App& app, const NotificationClickPayload& payload) {
    (void)chrome::set_visible(app, true);
    if (auto webview = app.webview(web::main_label)) (void)webview->eval(click_dispatch_script(payload));
}

std::string click_dispatch_script(const NotificationClickPayload& payload) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    if (payload.session_id) object["sessionId"] = *payload.session_id;
    if (payload.room_id) object["roomId"] = *payload.room_id;
    std::string text = platform::json::write_compact(object);
    // Valid JSON, but line terminators in a script before ES2019.
    replace_all(text, "\u2028", "\\u2028");
    replace_all(text, "\u2029", "\\u2029");
    // With only session id "a" the argument is {"sessionId":"a"}. The ?. skips the call while the
    // page has not defined the function.
    return "window.__velloroDispatchNotificationClick?.(" + text + ");";
}

}  // namespace velloro::shell::notifications
