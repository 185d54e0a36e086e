// menu.hpp — the menu bar of window "main" and its key equivalents.
//
// For now there is no menu bar: installing succeeds with nothing to show, and the accelerators have
// nothing to suppress.
#pragma once
#include <expected>
#include <string>

#include <velloro/framework/app.hpp>

namespace velloro::shell::chrome::menu {

std::expected<void, std::string> install(const framework::App& app, const std::string& locale);
std::expected<void, std::string> set_accelerators_suppressed(const framework::App& app, bool suppressed);

}  // namespace velloro::shell::chrome::menu
