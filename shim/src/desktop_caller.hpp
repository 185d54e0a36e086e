// desktop_caller.hpp — who started this invocation, as the caller classification answers it.
#pragma once
#include <cstdint>

namespace velloro::shim {

enum class DesktopCaller : std::uint8_t { Desktop = 0, DesktopDescendant = 1, External = 2, Undetermined = 3 };

}  // namespace velloro::shim
