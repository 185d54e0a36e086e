// extension_window.hpp — the second mode of the executable, `velloro-shell --extension-window`: one
// small frameless window that floats above all others and shows a page served on 127.0.0.1. The caller
// sends its options as one JSON line on standard input, waits for "ready" on standard output and ends
// the mode by closing standard input; the window's position is kept in the file the caller names. The
// mode shares nothing with the desktop program: no data directory, lock, tray or launcher.
#pragma once
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace velloro::shell::chrome::extension_window {

inline constexpr std::string_view usage_text = "Usage: velloro-shell --extension-window";

// `args` are all arguments after the program name, the mode switch first. Returns when the mode ends:
// nothing after a normal end, the message of a failure before the window was shown.
std::expected<void, std::string> run(std::span<const std::string> args);

// The web view's data folder beside the position file: created private to the user, and refused
// when it is anything but a folder of the user's own.
std::expected<void, std::string> prepare_data_directory(const std::filesystem::path& directory);

}  // namespace velloro::shell::chrome::extension_window
