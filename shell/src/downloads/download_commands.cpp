#include "downloads/download_commands.hpp"

namespace velloro::shell::downloads::download_commands {
namespace {

namespace table = web::command_table;
using table::Guard;

constexpr table::Route rows[] = {
    // The body builds its loopback request from the login URL that this guard hands over.
    table::pending("download_start", Guard::LiveWebLoginUrl, table::text("id"), table::text("sessionId"),
                   table::text("path"), table::optional_text("suggestedName")),
    table::pending("download_cancel", Guard::LiveWebWindow, table::text("id")),
    table::pending("download_reveal", Guard::LiveWebWindow, table::text("id")),
};

}  // namespace

web::command_table::Table routes() { return rows; }

}  // namespace velloro::shell::downloads::download_commands
