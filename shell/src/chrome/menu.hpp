// menu.hpp — the bilingual menu bar, its router and the suppression of its key equivalents while the
// page records a keyboard shortcut. Most items hand a command to the page of window "main"; the
// standard ones run the toolkit's own action.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <velloro/framework/app.hpp>
#include <velloro/framework/menu.hpp>

#include "web/command_table.hpp"

namespace velloro::shell::chrome::menu {

// Chinese when the locale is at least two bytes long and begins with the lower-case "zh".
bool is_chinese(std::string_view locale);

// The six menus in display order, labelled for `locale`.
std::vector<framework::MenuEntry> menu_bar_entries(std::string_view locale);

// Builds the menu bar once, registers the router as an application-wide menu listener and makes the
// bar the application's menu bar.
std::expected<void, std::string> install(const framework::App& app, const std::string& locale);

// The router: every activated item of the application, the tray's included; unknown ids are ignored.
void route(const framework::App& app, const framework::MenuEvent& event);

// Evaluates `script` in the webview "main" (nothing without one; a failure is one line on standard error).
void eval_main(const framework::App& app, const std::string& script);
// window.__velloroDispatchMenuCommand?.("<command>") with the command as a JSON string literal.
std::string page_menu_command_script(std::string_view command);

// One key equivalent taken off the menu bar.
struct SavedKey {
    framework::MenuItem item;
    framework::KeyEquivalent key;
};

// Takes every key equivalent off `menu`, submenus included, depth first; the list to restore.
std::vector<SavedKey> suppress_menu(const framework::Menu& menu);
void restore_keys(std::vector<SavedKey> saved);

// On: the key equivalents are taken off (a second "on" keeps the first list); off: they are put back.
// From any thread (another thread waits for the main thread). The main thread must not be waiting
// for the caller.
std::expected<void, std::string> set_accelerators_suppressed(const framework::App& app, bool suppressed);
std::expected<void, std::string> set_suppressed_on_main_thread(const framework::App& app, bool suppressed);

// The page command.
void shortcut_recording_set(web::command_table::Call& call, bool active);

}  // namespace velloro::shell::chrome::menu
