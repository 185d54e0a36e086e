// context_menu.hpp — the native menu of a right click on the background of the page in window "main":
// one item that reloads the page. The page bridge decides when a right click gets it and calls
// show_page_menu with the pointer's page coordinates.
#pragma once
#include <expected>
#include <string>

#include <velloro/framework/app.hpp>
#include <velloro/framework/menu.hpp>
#include <velloro/framework/window.hpp>

#include "web/command_table.hpp"

namespace velloro::shell::chrome::context_menu {

inline constexpr std::string_view reload_id = "reload-page";

// The menu, registered as managed state when window "main" is created; the first one stays.
struct PageMenu {
    framework::Menu menu;
};

// WebKit's own translation of its "Reload" item (mnemonic marked).
std::string reload_label();

// Builds the menu (kept when one is already registered) and the window's handler of its item.
std::expected<void, std::string> install(const framework::App& app, const framework::Window& window);

// Pops the menu up at the CSS point (x, y) of the calling webview, scaled by the zoom percent.
std::expected<void, std::string> show_page_menu(const framework::App& app, const framework::Webview& webview, double x,
                                                double y);

void show_page_menu_command(web::command_table::Call& call, double x, double y);

}  // namespace velloro::shell::chrome::context_menu
