#include "desktop_discovery.hpp"

#include <optional>

#include "velloro/platform/codex_desktop.hpp"

namespace velloro::shim::desktop_discovery {
namespace {

// An invocation may look at the same bundle twice (to find the official CLI, then to classify
// its caller); within one short run the bundle is inspected once.
std::optional<platform::DesktopInstallation>& discovered() {
    static std::optional<platform::DesktopInstallation> installation;
    return installation;
}

}  // namespace

std::expected<std::filesystem::path, platform::PlatformError> discover_desktop_managed_codex_cli() {
    auto found = platform::discover_codex_desktop();
    if (!found) return std::unexpected(std::move(found.error()));
    discovered() = *found;
    return found->managed_codex_cli;
}

std::expected<DesktopBundle, platform::PlatformError> discover_codex_desktop_from_root(const std::filesystem::path& root) {
    if (const auto& known = discovered()) {
        // The classification asks with a part of the canonical CLI path: the known root itself.
        std::error_code ec;
        if (root == known->bundle_root || (std::filesystem::canonical(root, ec) == known->bundle_root && !ec))
            return DesktopBundle{known->bundle_root, known->main_executable, known->managed_codex_cli};
    }
    auto found = platform::discover_codex_desktop_from_root(root);
    if (!found) return std::unexpected(std::move(found.error()));
    return DesktopBundle{found->bundle_root, found->main_executable, found->managed_codex_cli};
}

}  // namespace velloro::shim::desktop_discovery
