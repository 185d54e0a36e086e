/*
 * Picks the update steps by the kind of installation held in the request. preflight comes first,
 * and for npm it yields a layout that the caller must pass on to install, which refuses an npm
 * update without one. The npm path runs npm as a child process with its output in a log, then
 * looks up where the platform package ended up and checks the metadata there before it reports
 * success. The macOS path hands both steps to the disk image functions and needs no layout.
 */
#include "install/install.hpp"

#include <fmt/format.h>

#include "diagnostics.hpp"
#include "install/distribution.hpp"
#include "install/macos_dmg.hpp"
#include "velloro/platform/paths.hpp"

namespace velloro::updater::install {
namespace fs = std::filesystem;
using platform::display_path;

namespace {

constexpr std::string_view npm_label = "npm update";

// Tells three outcomes of global_installation apart: an error is passed on, an empty optional
// becomes a refusal, and a layout is kept. On success the optional is therefore filled, which
// install_npm relies on.
Result<std::optional<npm::GlobalInstallation>> preflight_npm(const request::NpmInstallation& i) {
    auto layout = npm::global_installation(i.node_path, i.npm_cli_path, i.npm_launcher_path, i.npm_package_root);
    if (!layout) return std::unexpected(layout.error());
    if (!*layout)
        return fail(fmt::format("npm uses a different global installation than {}; update manually with the npm that "
                                "installed velloro",
                                display_path(i.npm_package_root)));
    if (i.npm_config_sha256) {
        auto configuration = npm::NpmConfiguration::verify(i.node_path, i.npm_cli_path, *i.npm_config_sha256);
        if (!configuration) return std::unexpected(configuration.error());
        (*layout)->configuration = std::move(*configuration);
    }
    return layout;
}

Result<void> install_npm(request::UpdateRequest& request, request::NpmInstallation& i,
                         const std::optional<npm::GlobalInstallation>& layout) {
    if (!layout) return fail("Missing npm update preflight layout");
    platform::Command command = npm::npm_command(i.node_path, i.npm_cli_path);
    // The values verified in preflight reach npm as npm_config_ environment variables, which rank
    // above its npmrc files. A file edited between the two steps therefore does not change these
    // four settings. Without a digest in the request there is no configuration, and npm uses its
    // own.
    if (const auto& c = layout->configuration) {
        command.env("npm_config_registry", c->registry)
            .env("npm_config_cache", c->cache)
            .env("npm_config_prefix", c->prefix)
            .env("npm_config_@velloro:registry", c->scoped_registry);
    }
    command.args({"install", "--global", "--prefer-offline", "--no-audit", "--no-fund"});
    for (auto& spec : layout->required_specs(request.version)) command.arg(std::move(spec));

    auto log = diagnostics::capture(command, request.status_path, "npm-install.log", false);
    if (!log) return std::unexpected(log.error());
    auto child = command.spawn();
    log->stdout_fd.reset();
    log->stderr_fd.reset();
    if (!child)
        return fail(fmt::format("Could not run {} executable {}: {}{}", npm_label, display_path(i.node_path),
                                child.error().display(), diagnostics::log_details(log->path, true)));
    auto status = child->wait();
    if (!status)
        return fail(fmt::format("Could not run {} executable {}: {}{}", npm_label, display_path(i.node_path),
                                status.error().display(), diagnostics::log_details(log->path, true)));
    if (!status->success())
        return fail(fmt::format("{} failed with {}{}", npm_label, status->display(), diagnostics::log_details(log->path, true)));

    // Resolved only after npm has run, because the install can move the package between the nested
    // and the top-level place. The request is updated before the check, so it names this root even
    // when the check fails.
    const fs::path resolved = layout->resolved_platform_root();
    i.npm_package_root = resolved;
    if (auto v = verify_distribution(resolved / "app" / "velloro-distribution.json", request.version, "npm"); !v)
        return fail(fmt::format("npm update did not replace the platform package at {}: {}", display_path(resolved), v.error()));
    return {};
}

}  // namespace

Result<std::optional<npm::GlobalInstallation>> preflight(const request::UpdateRequest& request) {
    if (const auto* i = std::get_if<request::NpmInstallation>(&request.installation)) return preflight_npm(*i);
    if (const auto* i = std::get_if<request::MacOsInstallation>(&request.installation)) {
        if (auto checked = preflight_macos(i->app_path); !checked) return std::unexpected(checked.error());
    }
    return std::optional<npm::GlobalInstallation>();
}

Result<void> install(request::UpdateRequest& request, const std::optional<npm::GlobalInstallation>& layout) {
    if (std::holds_alternative<request::WindowsInstallation>(request.installation))
        return fail("Windows installer updates require Windows");
    if (std::holds_alternative<request::LinuxArchiveInstallation>(request.installation))
        return fail("Linux archive updates require Linux");
    if (std::holds_alternative<request::MacOsInstallation>(request.installation)) return install_macos_dmg(request);
    // The other kinds have returned by now, so std::get finds the npm alternative. A kind added to
    // the variant needs its own branch above, or this throws std::bad_variant_access.
    return install_npm(request, std::get<request::NpmInstallation>(request.installation), layout);
}

}  // namespace velloro::updater::install
