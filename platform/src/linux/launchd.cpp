/*
 * Returns the launchctl and console paths that the build defines as macros, and stops compilation
 * when either macro is undefined.
 */
#include "linux/launchd.hpp"

#ifndef VELLORO_LAUNCHCTL_PATH
#error "VELLORO_LAUNCHCTL_PATH must be fixed at build time"
#endif
#ifndef VELLORO_CONSOLE_PATH
#error "VELLORO_CONSOLE_PATH must be fixed at build time"
#endif

namespace velloro::platform::launchd {

const char* launchctl_path() noexcept { return VELLORO_LAUNCHCTL_PATH; }
const char* console_path() noexcept { return VELLORO_CONSOLE_PATH; }

}  // namespace velloro::platform::launchd
