#include "chrome/sidebar_commands.hpp"

namespace velloro::shell::chrome::sidebar_commands {
namespace {

namespace table = web::command_table;
using table::Guard;

constexpr table::Route rows[] = {
    table::pending("sidebar_browser_ensure", Guard::LiveWebWindow, table::text("tabId"), table::object("bounds"),
                   table::optional_text("url")),
    table::pending("sidebar_browser_navigate", Guard::LiveWebWindow, table::text("tabId"), table::text("url")),
    table::pending("sidebar_browser_set_bounds", Guard::LiveWebWindow, table::text("tabId"), table::object("bounds")),
    table::pending("sidebar_browser_nav_action", Guard::LiveWebWindow, table::text("tabId"), table::text("action")),
    table::pending("sidebar_browser_close", Guard::LiveWebWindow, table::text("tabId")),
};

}  // namespace

web::command_table::Table routes() { return rows; }

}  // namespace velloro::shell::chrome::sidebar_commands
