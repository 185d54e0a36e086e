// notification_commands.hpp — the page commands of the live Web UI for its notifications: their state and
// permission, the settings, the badge count, sending one, and the desktop's notification settings. The
// bodies run on the main thread; every wait on the native bridge or an opener runs on the blocking pool.
#pragma once
#include <string_view>

#include <velloro/framework/app.hpp>

#include "web/command_table.hpp"

namespace velloro::shell::app {
struct Shell;
}

namespace velloro::shell::notifications::notification_commands {

// The program that opens the desktop's notification settings, when set: a program and its arguments.
inline constexpr const char* settings_command_variable = "VELLORO_NOTIFICATION_SETTINGS_COMMAND";

// Saves the settings once on the blocking pool; nobody waits for it.
void schedule_notification_persist(const framework::App& app, const app::Shell& shell);

web::command_table::Table routes();

}  // namespace velloro::shell::notifications::notification_commands
