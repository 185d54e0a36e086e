// sidebar_commands.hpp — the page commands through which the live Web UI drives its sidebar browsers.
// Their bodies come with the sidebar browser; until then each row answers that its command is not
// available yet.
#pragma once
#include "web/command_table.hpp"

namespace velloro::shell::chrome::sidebar_commands {

web::command_table::Table routes();

}  // namespace velloro::shell::chrome::sidebar_commands
