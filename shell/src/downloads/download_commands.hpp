// download_commands.hpp — the page commands of the live Web UI for workspace-file downloads: start one,
// cancel it, show the finished file. Their bodies come with the downloads; until then each row answers
// that its command is not available yet.
#pragma once
#include "web/command_table.hpp"

namespace velloro::shell::downloads::download_commands {

web::command_table::Table routes();

}  // namespace velloro::shell::downloads::download_commands
