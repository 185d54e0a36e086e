// platform_services.hpp — the platform calls of the shim that go beyond the process table and
// paths, in one place: desktop discovery, proxy environment, graphical-session launch, signals.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velloro/platform/command.hpp"
#include "velloro/platform/error.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::shim::platform_services {

// What the shim uses of an official Codex Desktop installation.
struct DesktopBundle {
    std::filesystem::path bundle_root;
    std::filesystem::path main_executable;
    std::filesystem::path managed_codex_cli;
};

std::expected<std::filesystem::path, platform::PlatformError> discover_desktop_managed_codex_cli();
std::expected<DesktopBundle, platform::PlatformError> discover_codex_desktop_from_root(const std::filesystem::path& root);
std::vector<std::pair<std::string, std::string>> proxy_environment();
std::expected<void, platform::PlatformError> run_aqua_spawn_helper(const std::string& socket_path);
std::expected<platform::ProcessSnapshot, platform::PlatformError> spawn_in_desktop_session(const platform::Command& command);
std::expected<void, platform::PlatformError> terminate_process_instance(const platform::ProcessSnapshot& p, bool forced);
std::expected<void, platform::PlatformError> terminate_process_group_instance(const platform::ProcessSnapshot& p,
                                                                            bool forced);

}  // namespace velloro::shim::platform_services

namespace velloro::shim::platform_services {

// The running program's own executable, as the process table shows it.
std::expected<std::filesystem::path, platform::PlatformError> current_executable();

}  // namespace velloro::shim::platform_services
