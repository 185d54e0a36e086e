// badge.hpp — the count on the application's icon in the desktop's launcher: the signal
// com.canonical.Unity.LauncherEntry.Update on the session bus for the desktop entry velloro-shell.desktop.
#pragma once
#include <cstdint>

namespace velloro::platform::desktop::badge {

// Shows `count` (at most 4294967295), or no badge for 0. A desktop without a session bus shows none:
// nothing is reported.
void show_count(std::uint64_t count) noexcept;

}  // namespace velloro::platform::desktop::badge
