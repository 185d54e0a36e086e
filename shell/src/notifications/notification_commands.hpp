// notification_commands.hpp — the page commands of the live Web UI for its notifications: their state and
// permission, the settings, the badge count, sending one, and the system's notification settings. Their
// bodies come with the native notifications; until then each row answers that its command is not
// available yet.
#pragma once
#include "web/command_table.hpp"

namespace velloro::shell::notifications::notification_commands {

web::command_table::Table routes();

}  // namespace velloro::shell::notifications::notification_commands
