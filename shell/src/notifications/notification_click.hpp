// notification_click.hpp — a click on a notification the program showed brings window "main" forward
// and hands the page the session id and room id that the notification carried.
#pragma once
#include <optional>
#include <string>

#include <velloro/framework/app.hpp>

namespace velloro::shell::notifications {

struct NotificationClickPayload {
    std::optional<std::string> session_id;
    std::optional<std::string> room_id;
};

// Keeps the application handle for the process (a second call keeps the first) and registers the
// click callback with the native bridge.
void install_action_handler(const framework::App& app);
std::optional<framework::App> action_handler_app();

// The bridge's click callback, on any thread: ids are cleaned, then the click goes to the main thread.
extern "C" void on_notification_click(const char* session_id, const char* room_id);

// Main thread: shows window "main", then calls the page.
void dispatch_notification_click(const framework::App& app, const NotificationClickPayload& payload);

// "window.__velloroDispatchNotificationClick?.(<json>);", the JSON also valid inside a script.
std::string click_dispatch_script(const NotificationClickPayload& payload);

}  // namespace velloro::shell::notifications
