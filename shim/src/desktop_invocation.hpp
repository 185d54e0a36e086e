// desktop_invocation.hpp — who started this invocation: the official desktop app's main process
// itself, something inside its process family, a process outside it, or no verdict. Decided from
// the official CLI's location, the arguments, three variables and the chain of parent processes.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>

#include "arguments.hpp"
#include "desktop_caller.hpp"
#include "desktop_discovery.hpp"
#include "environment.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::shim {

// The discovery and process-table reads of the classification.
struct CallerProbe {
    std::function<std::expected<desktop_discovery::DesktopBundle, platform::PlatformError>(const std::filesystem::path&)>
        discover_from_root;
    std::function<std::expected<platform::ProcessSnapshot, platform::PlatformError>(std::uint32_t)> snapshot;
    std::function<std::expected<platform::ProcessSnapshot, platform::PlatformError>()> current;
    static CallerProbe production();
};

inline constexpr std::size_t max_ancestor_depth = 32;

// True for the exact argument shape with which the desktop app starts its own app-server.
bool has_desktop_app_server_signature(const Arguments& args);
bool is_launcher_session(const Environment& env);

DesktopCaller classify_desktop_caller(const std::filesystem::path& official_cli, const Arguments& args,
                                      const Environment& env);
DesktopCaller classify_desktop_caller_with(const std::filesystem::path& official_cli, const Arguments& args,
                                           const Environment& env, const CallerProbe& probe);

}  // namespace velloro::shim
