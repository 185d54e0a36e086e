/*
 * Finds the macOS command-line tools by absolute path rather than through PATH and wraps them as
 * commands. When VELLORO_MACOS_TOOLS_DIR is non-empty, the program is taken from that folder under
 * the same file name.
 */
#include "velloro/platform/updater/macos_tools.hpp"

#include <filesystem>

#ifndef VELLORO_MACOS_TOOLS_DIR
#error "VELLORO_MACOS_TOOLS_DIR is set in platform/deps.cmake"
#endif

namespace velloro::platform::updater {

std::string_view macos_tool_path(MacOsTool tool) {
    switch (tool) {
        case MacOsTool::Hdiutil: return "/usr/bin/hdiutil";
        case MacOsTool::Ditto: return "/usr/bin/ditto";
        case MacOsTool::Codesign: return "/usr/bin/codesign";
        case MacOsTool::Security: return "/usr/bin/security";
        case MacOsTool::Xattr: return "/usr/bin/xattr";
        case MacOsTool::Lsregister:
            return "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/"
                   "lsregister";
        case MacOsTool::Open: return "/usr/bin/open";
    }
    return {};
}

std::string macos_tool_program(MacOsTool tool) {
    constexpr std::string_view folder = VELLORO_MACOS_TOOLS_DIR;
    const std::string_view path = macos_tool_path(tool);
    if (folder.empty()) return std::string(path);
    // Keeps just the last path component, so with a folder of /x the path /usr/bin/hdiutil becomes
    // /x/hdiutil and the long lsregister path becomes /x/lsregister.
    return (std::filesystem::path(folder) / std::filesystem::path(path).filename()).string();
}

Command macos_tool_command(MacOsTool tool) { return Command(macos_tool_program(tool)); }

}  // namespace velloro::platform::updater
