/*
 * Forwards the shim's platform requests to the platform library and narrows a full desktop
 * installation to the paths the shim uses. Its one piece of state is an in-process memo, filled by
 * the default discovery; a later lookup by root compares against that memo before it inspects the
 * bundle again. Platform errors are handed on unchanged.
 */
#include "platform_services.hpp"

#include <optional>

#include "velloro/platform/codex_desktop.hpp"
#include "velloro/platform/macos_aqua_process.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/proxy_environment.hpp"
#include "velloro/platform/signal.hpp"

namespace velloro::shim::platform_services {
namespace {

// An invocation may look at the same bundle twice (to find the official CLI, then to classify
// its caller); within one short run the bundle is inspected once.
std::optional<platform::DesktopInstallation>& discovered() {
    // Starts empty, so a lookup by root made before a successful discovery goes straight to the
    // full inspection. It is returned by reference because the discovery stores into it.
    static std::optional<platform::DesktopInstallation> installation;
    return installation;
}

}  // namespace

std::expected<std::filesystem::path, platform::PlatformError> discover_desktop_managed_codex_cli() {
    auto found = platform::discover_codex_desktop();
    if (!found) return std::unexpected(std::move(found.error()));
    // A failed discovery has already returned, so the memo is not overwritten by an error.
    discovered() = *found;
    return found->managed_codex_cli;
}

std::expected<DesktopBundle, platform::PlatformError> discover_codex_desktop_from_root(const std::filesystem::path& root) {
    if (const auto& known = discovered()) {
        std::error_code ec;
        // Comparing the canonical form lets a symbolic link to the remembered bundle hit the memo
        // as well. If the path cannot be resolved, `ec` is set and the full inspection below
        // decides the outcome.
        if (auto canonical = std::filesystem::canonical(root, ec); !ec && canonical == known->bundle_root)
            return DesktopBundle{known->bundle_root, known->main_executable, known->managed_codex_cli};
    }
    // What this finds is not remembered, so a root other than the memo's is inspected again on
    // each call.
    auto found = platform::discover_codex_desktop_from_root(root);
    if (!found) return std::unexpected(std::move(found.error()));
    return DesktopBundle{found->bundle_root, found->main_executable, found->managed_codex_cli};
}

std::vector<std::pair<std::string, std::string>> proxy_environment() { return platform::proxy_environment(); }

std::expected<void, platform::PlatformError> run_aqua_spawn_helper(const std::string& socket_path) {
    return platform::macos_aqua_process::run_aqua_spawn_helper(socket_path);
}

std::expected<platform::ProcessSnapshot, platform::PlatformError> spawn_in_desktop_session(const platform::Command& command) {
    return platform::macos_aqua_process::spawn_in_desktop_session(command);
}

std::expected<void, platform::PlatformError> terminate_process_instance(const platform::ProcessSnapshot& p, bool forced) {
    return platform::terminate_process_instance(p, forced);
}

std::expected<void, platform::PlatformError> terminate_process_group_instance(const platform::ProcessSnapshot& p,
                                                                            bool forced) {
    return platform::terminate_process_group_instance(p, forced);
}

}  // namespace velloro::shim::platform_services

namespace velloro::shim::platform_services {

std::expected<std::filesystem::path, platform::PlatformError> current_executable() {
    return platform::current_executable();
}

}  // namespace velloro::shim::platform_services
