// chrome_commands.hpp — the page commands of the window chrome: the hidden state and theme of window
// "main", its zoom, shortcut recording, the page's context menu and the system font list. Their bodies
// come with those modules; until then each row answers that its command is not available yet.
#pragma once
#include "web/command_table.hpp"

namespace velloro::shell::chrome::chrome_commands {

web::command_table::Table routes();

}  // namespace velloro::shell::chrome::chrome_commands
