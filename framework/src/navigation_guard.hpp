// navigation_guard.hpp — what the UI process and the web-process extension of web-extension/ say to
// each other about main-frame navigations, and where the extension is installed.
#pragma once

namespace velloro::framework::navigation_guard {

// UI process to a page: this URL would be refused to the main frame (a string).
inline constexpr const char* refuse_message = "velloro-navigation-guard:refuse";
// A page to the UI process: the main frame's request for this URL was stopped (a string).
inline constexpr const char* refused_message = "velloro-navigation-guard:refused";

// Beside the program: <prefix>/bin/<program> and <prefix>/lib/velloro/web-extension (the build tree
// has the same shape).
inline constexpr const char* directory_from_executable = "../lib/velloro/web-extension";

}  // namespace velloro::framework::navigation_guard
