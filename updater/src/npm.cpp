/*
 * Asks npm for its global root and its configuration, and derives which package folders an update
 * concerns. Both questions go through run_npm, which checks the exit status and the encoding
 * before the text is used. global_installation compares the derived folders with the one in the
 * request and returns a layout only on a match. NpmConfiguration::verify normalises the answer,
 * compares its digest and only then parses it. resolved_platform_root looks at the disk on each
 * call, so its answer can differ before and after an install.
 */
#include "npm.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "paths.hpp"
#include "text.hpp"
#include "velloro/platform/digest.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::npm {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view scope = "@velloro";
constexpr std::string_view cli_package = "@velloro/cli";

// npm's standard output of a successful run, as text.
Result<std::string> run_npm(const fs::path& node_path, const fs::path& npm_cli_path,
                            std::initializer_list<std::string_view> args, std::string_view failure) {
    platform::Command command = npm_command(node_path, npm_cli_path);
    for (std::string_view a : args) command.arg(std::string(a));
    auto out = command.output();
    if (!out) return fail(out.error());
    if (!out->status.success()) return fail(std::string(failure));
    if (auto text = platform::require_utf8(out->stdout_bytes); !text) return fail(text.error());
    return std::move(out->stdout_bytes);
}

// Needs cli- and at least one more character from a-z, 0-9 and the hyphen: cli-darwin-arm64
// passes, while cli- and cli-Linux do not. The name goes into paths and package specs, so this
// also keeps separators and @ out of them.
bool is_platform_package_name(std::string_view name) {
    if (!name.starts_with("cli-") || name.size() == 4) return false;
    for (char c : name.substr(4))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Splits at the first equals sign, so cache=/a=b gives /a=b. An empty value is passed over like a
// missing one, and a later line with the same key can still supply it.
std::optional<std::string> lookup(std::string_view text, std::string_view key) {
    for (std::string_view line : text::lines(text)) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || line.substr(0, eq) != key || eq + 1 == line.size()) continue;
        return std::string(line.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace

platform::Command npm_command(const fs::path& node_path, const fs::path& npm_cli_path) {
    platform::Command command(node_path.string());
    command.arg(npm_cli_path.string());
    if (auto dir = paths::parent_of(npm_cli_path); dir && !dir->empty()) command.current_dir(*dir);
    return command;
}

// Only a carriage return directly before a line feed is dropped; a lone one inside the text stays.
// The result is what gets hashed, so a change here changes the digest and breaks the match with
// the expected one.
std::string normalise_config_output(std::string_view output) {
    std::string text;
    text.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
        text.push_back(output[i]);
    }
    return std::string(text::trim(text));
}

std::array<std::string, 2> GlobalInstallation::required_specs(std::string_view version) const {
    return {fmt::format("{}@{}", cli_package, version), fmt::format("{}@{}", platform_package, version)};
}

// The path is resolved first because the stored root is built on the resolved global root.
bool GlobalInstallation::uses_nested_platform(const fs::path& path) const {
    return paths::same_components(paths::canonical_or_same(path), nested_platform_root);
}

fs::path GlobalInstallation::resolved_platform_root() const {
    struct stat st {};
    const fs::path manifest = nested_platform_root / "package.json";
    if (::stat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return nested_platform_root;
    return top_level_platform_root;
}

Result<std::optional<GlobalInstallation>> global_installation(const fs::path& node_path, const fs::path& npm_cli_path,
                                                              const fs::path& npm_launcher_path,
                                                              const fs::path& npm_package_root) {
    auto root_text = run_npm(node_path, npm_cli_path, {"root", "--global"}, "Could not identify the global npm installation");
    if (!root_text) return std::unexpected(root_text.error());
    const fs::path global_root = paths::canonical_or_same(fs::path(std::string(text::trim(*root_text))));
    const fs::path package_root = paths::canonical_or_same(npm_package_root);
    // The launcher is expected two levels below its package: @velloro/cli/bin/start.js leads to
    // @velloro/cli.
    auto launcher_dir = paths::parent_of(npm_launcher_path);
    auto launcher_package = launcher_dir ? paths::parent_of(*launcher_dir) : std::nullopt;
    if (!launcher_package) return fail("Invalid npm launcher path");
    const fs::path launcher_package_dir = paths::canonical_or_same(*launcher_package);

    const fs::path name = paths::file_name_of(package_root);
    auto parent = paths::parent_of(package_root);
    if (!parent || paths::file_name_of(*parent) != scope || !is_platform_package_name(name.string()))
        return fail(fmt::format("Unknown platform package path: {}", platform::display_path(package_root)));

    GlobalInstallation layout;
    layout.platform_package = fmt::format("{}/{}", scope, name.string());
    // With the global root /usr/lib/node_modules and cli-linux-x64, the nested root is
    // /usr/lib/node_modules/@velloro/cli/node_modules/@velloro/cli-linux-x64 and the top-level one
    // /usr/lib/node_modules/@velloro/cli-linux-x64.
    layout.nested_platform_root = global_root / cli_package / "node_modules" / layout.platform_package;
    layout.top_level_platform_root = global_root / layout.platform_package;
    if (paths::same_components(package_root, layout.top_level_platform_root)) return layout;
    // The nested place counts only if the launcher also belongs to @velloro/cli under the same
    // global root, as the package lies inside that one.
    if (paths::same_components(launcher_package_dir, global_root / cli_package) &&
        paths::same_components(package_root, layout.nested_platform_root))
        return layout;
    return std::nullopt;
}

Result<NpmConfiguration> NpmConfiguration::from_output(std::string_view normalised) {
    NpmConfiguration c;
    auto registry = lookup(normalised, "registry");
    auto scoped = lookup(normalised, "@velloro:registry");
    auto cache = lookup(normalised, "cache");
    auto prefix = lookup(normalised, "prefix");
    if (!registry || !scoped || !cache || !prefix) return fail("Could not resolve the global npm configuration");
    c.registry = *registry;
    // npm prints undefined for a key that is not set; packages of the scope then come from the
    // general registry.
    c.scoped_registry = *scoped == "undefined" ? *registry : *scoped;
    c.cache = *cache;
    c.prefix = *prefix;
    return c;
}

Result<NpmConfiguration> NpmConfiguration::verify(const fs::path& node_path, const fs::path& npm_cli_path,
                                                  std::string_view expected_digest) {
    // The digest covers the whole answer, key names and order included, so these keys cannot be
    // reordered or extended without changing how the expected digest is made.
    auto out = run_npm(node_path, npm_cli_path, {"config", "get", "registry", "cache", "prefix", "@velloro:registry", "--global"},
                       "Could not resolve the global npm registry, cache and prefix");
    if (!out) return std::unexpected(out.error());
    const std::string normalised = normalise_config_output(*out);
    auto digest = platform::sha256_hex(normalised);
    if (!digest) return fail(digest.error());
    if (*digest != expected_digest)
        return fail("The global npm registry, cache or prefix changed after download; retry the update");
    return from_output(normalised);
}

}  // namespace velloro::updater::npm
