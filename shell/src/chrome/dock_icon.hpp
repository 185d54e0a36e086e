// dock_icon.hpp — the application icon, embedded in the program.
#pragma once
#include <cstdint>
#include <span>

#include <velloro/framework/app.hpp>

namespace velloro::shell::chrome {

// The embedded 1024 x 1024 RGBA PNG.
std::span<const std::uint8_t> app_icon_png() noexcept;

// Sets the embedded icon as every window's icon; nothing changes when it cannot be decoded. Main thread.
void apply_macos_dock_icon(const framework::App& app);

}  // namespace velloro::shell::chrome
