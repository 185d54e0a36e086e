// codex_desktop.hpp — finds the official Codex Desktop bundle and checks that it is genuine before
// anything inside it is trusted: bundle identifier, executable names, native executables that stay
// inside the bundle, and the integrity hash of its app.asar archive. Reads files only.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "velloro/platform/error.hpp"

namespace velloro::platform {

struct MacosBundle {
    std::string bundle_identifier;
    bool operator==(const MacosBundle&) const = default;
};
using DesktopIdentity = std::variant<MacosBundle>;

// One validated bundle; every path is canonical and absolute.
struct DesktopInstallation {
    std::filesystem::path bundle_root;
    std::string short_version;
    std::string bundle_version;
    std::string code_identity;  // "sha256:" + 64 lower-case hex digits of app.asar
    std::filesystem::path main_executable;
    std::filesystem::path managed_codex_cli;
    DesktopIdentity identity;
};

inline constexpr std::string_view codex_bundle_identifier = "com.openai.codex";

// VELLORO_INSTALL_ROOT when set and not empty; else the candidate bundles, exactly one of which must be valid.
std::expected<DesktopInstallation, PlatformError> discover_codex_desktop();
std::expected<DesktopInstallation, PlatformError> discover_codex_desktop_from_root(const std::filesystem::path& root);
std::expected<std::filesystem::path, PlatformError> discover_desktop_managed_codex_cli();

// The candidate bundles in search order: /Applications, then `home`/Applications when `home` is not empty.
std::vector<std::filesystem::path> codex_desktop_candidates(const std::string& home);
// Picks the one valid installation among the candidates; missing candidates are skipped silently.
std::expected<DesktopInstallation, PlatformError> discover_from_candidates(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace velloro::platform
