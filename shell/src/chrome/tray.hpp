// tray.hpp — the status-bar item and its menu.
//
// For now there is no tray item: installing succeeds with nothing to show.
#pragma once
#include <expected>
#include <string>

#include <velloro/framework/app.hpp>

namespace velloro::shell::chrome::tray {

std::expected<void, std::string> install(const framework::App& app, const std::string& locale);

}  // namespace velloro::shell::chrome::tray
