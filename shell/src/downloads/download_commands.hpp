// download_commands.hpp — the page commands of the live Web UI for workspace-file downloads: start one
// (it runs on a thread of its own and reports by download events), cancel it, show the saved file in the
// file manager.
#pragma once
#include "web/command_table.hpp"

namespace velloro::shell::downloads::download_commands {

web::command_table::Table routes();

}  // namespace velloro::shell::downloads::download_commands
