// notifications.hpp — the notification settings (enabled, mode), their file
// desktop-shell-notifications-v1.json, and the Dock badge.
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

#include <velloro/framework/app.hpp>
#include <velloro/platform/error.hpp>

#include "app/locked.hpp"

namespace velloro::shell::notifications {

inline constexpr std::string_view settings_file = "desktop-shell-notifications-v1.json";

enum class NotificationMode { Badge, Both, Banner };

std::string_view to_string(NotificationMode mode) noexcept;
// "badge" and "both" are themselves; every other word is "banner".
NotificationMode mode_from_string(std::string_view text) noexcept;

struct NotificationRecord {
    bool enabled = false;
    NotificationMode mode = NotificationMode::Banner;
    bool operator==(const NotificationRecord&) const = default;
};

struct NotificationController {
    std::deque<std::chrono::steady_clock::time_point> recent_sends;  // never persisted
    bool enabled = false;
    NotificationMode mode = NotificationMode::Banner;

    // Never fails: a missing or invalid file gives disabled with "banner".
    static NotificationController load(const std::filesystem::path& data_dir);
    NotificationRecord record() const noexcept { return {enabled, mode}; }
};

using SharedController = std::shared_ptr<app::Locked<NotificationController>>;
using SharedLastSaved = std::shared_ptr<app::Locked<std::optional<NotificationRecord>>>;

// Writes the settings file atomically (mode 0600); the written path or the I/O error.
std::expected<std::filesystem::path, platform::IoError> persist(const std::filesystem::path& data_dir,
                                                                NotificationRecord record);

// The Dock badge of the application while window "main" exists: the count (at most 4294967295), or no
// badge for 0. Errors are ignored.
void set_badge_count(const framework::App& app, std::uint64_t count);

// Keeps the application handle for the process (a second call keeps the first), for the notification
// clicks that show window "main".
void install_action_handler(const framework::App& app);
std::optional<framework::App> action_handler_app();

}  // namespace velloro::shell::notifications

namespace velloro::shell::notifications {

// Writes the settings only when they differ from the last saved ones; a failure is one line on
// standard error and leaves the last saved record as it was, so the next save tries again.
void persist_latest_notifications(const notifications::SharedController& controller,
                                  const notifications::SharedLastSaved& last_saved,
                                  const std::filesystem::path& data_dir);

}  // namespace velloro::shell::notifications
