// macos_tools.hpp — the macOS tools that the updater runs. Messages name each tool by its macOS
// path; the program actually run lies in a folder fixed at build time (VELLORO_MACOS_TOOLS_DIR,
// by default the stand-ins of the build tree), or is the macOS path itself when that folder is empty.
#pragma once
#include <string>
#include <string_view>

#include "velloro/platform/command.hpp"

namespace velloro::platform::updater {

enum class MacOsTool { Hdiutil, Ditto, Codesign, Security, Xattr, Lsregister, Open };

// "/usr/bin/hdiutil", ... and the LaunchServices lsregister path.
std::string_view macos_tool_path(MacOsTool tool);
// The program this build runs for the tool.
std::string macos_tool_program(MacOsTool tool);
// A command of the tool, with the updater's environment.
Command macos_tool_command(MacOsTool tool);

}  // namespace velloro::platform::updater
