// sidebar_commands.hpp — the page commands through which the live Web UI drives its sidebar browser panes.
// Each reads its arguments, passes the live-Web-window guard and calls the sidebar browser manager; it
// answers null, or rejects with the manager's text. "sidebar_browser_ensure" runs on the blocking pool
// and answers once the pane is created or updated; the others run where the dispatcher runs them.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <velloro/framework/invoke.hpp>

#include "chrome/sidebar_rules.hpp"
#include "web/command_table.hpp"

namespace velloro::shell::chrome::sidebar_commands {

// The `bounds` argument: an object with x, y, width, height (numbers), visible (a boolean) and the
// optional viewportWidth and viewportHeight, or an array of 5 to 7 of them in that order. The error is
// the framework's invalid-argument text with the JSON reader's message.
std::expected<sidebar_webview::SidebarBrowserBounds, std::string> read_bounds(const framework::Invocation& invocation,
                                                                             std::string_view key);

web::command_table::Table routes();

}  // namespace velloro::shell::chrome::sidebar_commands
