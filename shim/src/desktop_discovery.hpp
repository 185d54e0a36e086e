// desktop_discovery.hpp — the official Codex Desktop installation as the shim uses it, inspected
// at most once per run.
#pragma once
#include <expected>
#include <filesystem>

#include "velloro/platform/error.hpp"

namespace velloro::shim::desktop_discovery {

// What the shim uses of an official Codex Desktop installation.
struct DesktopBundle {
    std::filesystem::path bundle_root;
    std::filesystem::path main_executable;
    std::filesystem::path managed_codex_cli;
};

std::expected<std::filesystem::path, platform::PlatformError> discover_desktop_managed_codex_cli();
std::expected<DesktopBundle, platform::PlatformError> discover_codex_desktop_from_root(const std::filesystem::path& root);

}  // namespace velloro::shim::desktop_discovery
