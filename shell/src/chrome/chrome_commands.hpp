// chrome_commands.hpp — the page commands of the window chrome: the hidden state and theme of window
// "main", its zoom, shortcut recording, the page's context menu and the system font list.
#pragma once
#include "web/command_table.hpp"

namespace velloro::shell::chrome::chrome_commands {

web::command_table::Table routes();

}  // namespace velloro::shell::chrome::chrome_commands
