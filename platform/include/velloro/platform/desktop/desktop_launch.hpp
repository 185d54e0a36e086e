// desktop_launch.hpp — handing a URL or a file to the user's desktop (xdg-open, the file manager).
//
// Programs we hand things to must not inherit the product's own session variables, so every external
// opener runs with them removed and with its standard streams on the null device.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velloro/platform/command.hpp"
#include "velloro/platform/error.hpp"

namespace velloro::platform::desktop::desktop_launch {

inline constexpr std::string_view url_opener = "/usr/bin/xdg-open";

// Removes CODEX_CLI_PATH, CODEX_SERVICE_OWNER, CODEX_DESKTOP_MANAGED and every VELLORO_* variable of the
// current environment from the command's environment, and puts its streams on the null device.
void configure_external_command(Command& command);

// Opens the URL with the default handler; blocks until the opener exits.
std::expected<void, PlatformError> open_external_url(std::string_view url);
// Shows the file selected in the file manager (org.freedesktop.FileManager1 over D-Bus), or opens its
// folder when no file manager answers; blocks until done.
std::expected<void, PlatformError> reveal_file(const std::filesystem::path& path);

// The desktop's notification settings have no URL: `command`, a program and its arguments separated by
// white space, opens them. Blocks until it exits.
inline constexpr std::string_view notification_settings_command = "gnome-control-center notifications";
std::expected<void, PlatformError> open_notification_settings(std::string_view command = notification_settings_command);

// The same with another opener program, for callers that must not reach the user's desktop (tests).
std::expected<void, PlatformError> open_external_url_with(const std::string& opener, std::string_view url);
std::expected<void, PlatformError> reveal_file_with(const std::string& opener, const std::filesystem::path& path);

}  // namespace velloro::platform::desktop::desktop_launch
