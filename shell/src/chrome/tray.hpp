// tray.hpp — the status-bar item and its menu, and quitting the product.
//
// For now there is no tray item: installing succeeds with nothing to show.
#pragma once
#include <expected>
#include <string>

#include <velloro/framework/app.hpp>

namespace velloro::shell::chrome::tray {

std::expected<void, std::string> install(const framework::App& app, const std::string& locale);

// Quits the product once (later calls do nothing): withdraws the readiness record, has the launcher
// stop the services, then exits with 0, or with 1 after a dialog shows why the stop failed. Main thread;
// never blocks.
void quit(const framework::App& app);

}  // namespace velloro::shell::chrome::tray
