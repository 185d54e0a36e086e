// tray.hpp — the tray icon and its bilingual menu, and the two commands that end in the launcher:
// quitting the whole product and checking for an update. A primary click on the icon brings window
// "main" forward; the menu opens windows, the official app and the Web UI, sets the default launch
// surface and opens the console. Launcher work runs on the blocking pool and fails into a dialog.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <velloro/framework/app.hpp>
#include <velloro/framework/menu.hpp>
#include <velloro/framework/tray.hpp>

namespace velloro::shell::chrome::tray {

// The menu in display order, labelled for `locale` (Chinese for a locale that begins with "zh").
std::vector<framework::MenuEntry> menu_entries(std::string_view locale);

// Creates the tray once; its labels keep the language of `locale`. Main thread.
std::expected<void, std::string> install(const framework::App& app, const std::string& locale);

// The icon's clicks: a released primary button shows window "main"; everything else does nothing.
void on_icon_event(const framework::App& app, const framework::TrayIconEvent& event);
// Every menu item of the application arrives here; only the tray's ids act ("update" and "quit" of
// the menu bar among them).
void on_menu_event(const framework::App& app, const framework::MenuEvent& event);

// The menu items that run the launcher. Each returns at once; a failure shows an error dialog
// unless a quit is under way.
enum class Action { OpenCodex, OpenWeb, DefaultNative, DefaultOfficial, DefaultAsk, Console };
void run_action(const framework::App& app, Action action);

// Quits the product once (later calls do nothing): withdraws the readiness record, has the launcher
// stop the services, then exits with 0, or with 1 after a dialog shows why the stop failed. Main thread;
// never blocks.
void quit(const framework::App& app);
// Asks for confirmation, then runs the launcher's update and shows its output, if any, or its failure.
// Nothing once a quit has begun. Main thread; never blocks.
void update(const framework::App& app);

}  // namespace velloro::shell::chrome::tray
