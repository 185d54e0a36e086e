// notifications.hpp — the notification settings (enabled, mode) with their file
// desktop-shell-notifications-v1.json and the banner rate limit; the payload of a notification the
// page sends and its cleaning; the waits on the native bridge for the permission and for a delivery;
// and the Dock badge.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <velloro/framework/app.hpp>
#include <velloro/platform/error.hpp>

#include "app/locked.hpp"
#include "notifications/macos_native.hpp"

namespace velloro::shell::notifications {

inline constexpr std::string_view settings_file = "desktop-shell-notifications-v1.json";

enum class NotificationMode { Badge, Both, Banner };

std::string_view to_string(NotificationMode mode) noexcept;
// "badge" and "both" are themselves; every other word is "banner".
NotificationMode mode_from_string(std::string_view text) noexcept;

std::string_view to_string(NotificationPermission permission) noexcept;

struct NotificationRecord {
    bool enabled = false;
    NotificationMode mode = NotificationMode::Banner;
    bool operator==(const NotificationRecord&) const = default;
};

// At most `send_limit` banners in any `send_window`.
inline constexpr std::size_t send_limit = 10;
inline constexpr std::chrono::seconds send_window{5};

struct NotificationController {
    std::deque<std::chrono::steady_clock::time_point> recent_sends;  // never persisted
    bool enabled = false;
    NotificationMode mode = NotificationMode::Banner;

    // Never fails: a missing or invalid file gives disabled with "banner".
    static NotificationController load(const std::filesystem::path& data_dir);
    NotificationRecord record() const noexcept { return {enabled, mode}; }
    // Called with the controller's lock held. Refused while disabled or in "badge" mode, and for the
    // eleventh banner within the window; a refusal records nothing.
    bool try_acquire_send_slot(std::chrono::steady_clock::time_point now);
};

using SharedController = std::shared_ptr<app::Locked<NotificationController>>;
using SharedLastSaved = std::shared_ptr<app::Locked<std::optional<NotificationRecord>>>;

// Writes the settings file atomically (mode 0600); the written path or the I/O error.
std::expected<std::filesystem::path, platform::IoError> persist(const std::filesystem::path& data_dir,
                                                                NotificationRecord record);

// Writes the settings only when they differ from the last saved ones; a failure is one line on
// standard error and leaves the last saved record as it was, so the next save tries again.
void persist_latest_notifications(const SharedController& controller, const SharedLastSaved& last_saved,
                                  const std::filesystem::path& data_dir);

// The answer of notification_get_state.
struct NotificationStatePayload {
    bool enabled = false;
    NotificationPermission permission = NotificationPermission::Unsupported;
    NotificationMode mode = NotificationMode::Banner;
    bool badge_supported = true;
    nlohmann::ordered_json to_json() const;
};

// The `payload` of notification_send. Title and body are strings (empty when absent), the others
// strings or null; other keys are ignored.
struct NotificationSendPayload {
    std::string title;
    std::string body;
    std::optional<std::string> tag;
    std::optional<std::string> session_id;
    std::optional<std::string> room_id;
    std::optional<std::string> kind;

    // Reads the payload from the command's argument text, where a key given twice is an error too.
    static std::expected<NotificationSendPayload, std::string> read(std::string_view args_text);
};

inline constexpr std::size_t title_limit = 200;
inline constexpr std::size_t body_limit = 500;
inline constexpr std::size_t id_limit = 512;  // tag, session id, room id

struct SanitizedNotification {
    std::string title;
    std::string body;
    std::optional<std::string> tag;
    std::optional<std::string> session_id;
    std::optional<std::string> room_id;
};

// Unicode white space off both ends, then at most `limit` characters.
std::string truncate_chars(std::string_view text, std::size_t limit);
// Nothing when title and body are both empty once cleaned.
std::optional<SanitizedNotification> sanitize_payload(const NotificationSendPayload& payload);

inline constexpr std::chrono::milliseconds native_wait{5000};
inline constexpr std::string_view delivery_timeout_text = "Timed out delivering macOS notification";
inline constexpr std::string_view request_cancelled_text = "macOS notification permission request was cancelled";

// The permission as the bridge reports it within `wait`; no answer reads as unsupported.
NotificationPermission permission_state(std::chrono::milliseconds wait = native_wait);
// Asks the bridge to request permission and waits for its answer.
std::expected<NotificationPermission, std::string> request_permission();
// Hands the notification to the bridge and waits up to `wait` for the delivery.
std::expected<void, std::string> show_native(const SanitizedNotification& notification,
                                             std::chrono::milliseconds wait = native_wait);

// The Dock badge of the application while window "main" exists: the count (at most 4294967295), or no
// badge for 0. Errors are ignored.
void set_badge_count(const framework::App& app, std::uint64_t count);

}  // namespace velloro::shell::notifications
