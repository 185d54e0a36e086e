// notification_bridge.hpp — desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), behind plain C functions: texts are UTF-8 C
// strings (a null pointer or "" is absent), and every asynchronous answer comes back exactly once
// through a callback with the caller's context, on the bridge's own thread or before the call returns.
//
// Backends: 0 none (no notification server answers), 1 a server that offers the "actions"
// capability (clicks come back), 2 a server without it (notifications show, clicks cannot happen).
// Permission states: 0 granted, 1 denied, 2 prompt, 3 unsupported. A server that answers is granted;
// the service has no prompt.
//
// All calls share one persistent bus connection, so the server's ActionInvoked and NotificationClosed
// signals, which it sends to the connection that asked, reach us. ActionInvoked "default" on a
// notification we delivered is a click; a signal is taken only from the server that delivered it.
#pragma once
#include <cstdint>

extern "C" {

using velloro_notification_click_callback = void (*)(const char* session_id, const char* room_id);
using velloro_notification_permission_callback = void (*)(void* context, std::int32_t state);
using velloro_notification_request_callback = void (*)(void* context, std::int32_t state, const char* error);
using velloro_notification_show_callback = void (*)(void* context, const char* error);

// Asks the server now; blocks for at most a few seconds.
std::int32_t velloro_macos_notifications_active_backend(void);
// Registers the click callback, replacing an earlier one.
void velloro_macos_notifications_install(velloro_notification_click_callback callback);
void velloro_macos_notifications_get_permission(void* context, velloro_notification_permission_callback callback);
void velloro_macos_notifications_request_permission(void* context, velloro_notification_request_callback callback);
void velloro_macos_notifications_show(const char* title, const char* body, const char* tag, const char* session_id,
                                      const char* room_id, void* context, velloro_notification_show_callback callback);
}

namespace velloro::platform::desktop::notification_bridge {

// The desktop entry named in every notification's "desktop-entry" hint.
inline constexpr const char* desktop_entry = "velloro-shell";
// What a show answers when no notification server is there.
inline constexpr const char* no_service_text = "Desktop notifications require an application bundle identifier on macOS";

}  // namespace velloro::platform::desktop::notification_bridge
