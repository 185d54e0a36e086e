// npm.hpp — before an npm update: npm must manage the global installation that holds the running
// product, and its registry, cache and prefix must be the ones the launcher saw when it downloaded
// the release. npm itself is asked (its global root and its configuration), and the layout of the
// two packages in the global node_modules is derived: @velloro/cli and its platform package, which
// npm places at the top level or nested inside @velloro/cli.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "velloro/platform/command.hpp"

namespace velloro::updater::npm {

struct NpmConfiguration {
    std::string registry;
    std::string cache;
    std::string prefix;
    std::string scoped_registry;

    // The digest of npm's answer for registry, cache, prefix and @velloro:registry must be `expected_digest`.
    static Result<NpmConfiguration> verify(const std::filesystem::path& node_path,
                                           const std::filesystem::path& npm_cli_path, std::string_view expected_digest);
    // The same from npm's normalised output.
    static Result<NpmConfiguration> from_output(std::string_view normalised);
};

struct GlobalInstallation {
    std::string platform_package;  // "@velloro/cli-<target>"
    std::filesystem::path nested_platform_root;
    std::filesystem::path top_level_platform_root;
    std::optional<NpmConfiguration> configuration;

    std::array<std::string, 2> required_specs(std::string_view version) const;
    bool uses_nested_platform(const std::filesystem::path& path) const;
    // The nested root while it holds a package.json, else the top-level one.
    std::filesystem::path resolved_platform_root() const;
};

// Absent when npm's global installation is not the one that holds `npm_package_root`.
Result<std::optional<GlobalInstallation>> global_installation(const std::filesystem::path& node_path,
                                                              const std::filesystem::path& npm_cli_path,
                                                              const std::filesystem::path& npm_launcher_path,
                                                              const std::filesystem::path& npm_package_root);

// npm as the updater runs it: Node.js with npm's script first, in the script's folder.
platform::Command npm_command(const std::filesystem::path& node_path, const std::filesystem::path& npm_cli_path);

// CRLF pairs as LF, white space trimmed at both ends: the text whose digest is compared.
std::string normalise_config_output(std::string_view output);

}  // namespace velloro::updater::npm
