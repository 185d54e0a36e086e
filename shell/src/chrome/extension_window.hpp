// extension_window.hpp — the second mode of the executable, `velloro-shell --extension-window`.
#pragma once
#include <expected>
#include <span>
#include <string>

namespace velloro::shell::chrome::extension_window {

inline constexpr std::string_view usage_text = "Usage: velloro-shell --extension-window";

// `args` are all arguments after the program name, the mode switch first.
std::expected<void, std::string> run(std::span<const std::string> args);

}  // namespace velloro::shell::chrome::extension_window
