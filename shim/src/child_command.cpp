/*
 * Works out which program the shim should run, with which arguments and environment changes, and
 * returns this as data without starting anything. One step finds and validates the official CLI;
 * the next takes a CLI path and fills a ChildCommand for a plain call, for the Host Runtime under
 * node, or for the official CLI with shim variables taken out. The command records removals and
 * settings separately, and they are applied to a base environment only when its environment method
 * is called. Failures travel back as Result errors.
 */
#include "child_command.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "velloro/platform/paths.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shim {
namespace {

constexpr const char* stock_variable = "VELLORO_STOCK_CODEX_PATH";

Result<std::filesystem::path> discover_managed(const ChildCommandServices& services) {
    auto found = services.discover_managed_codex_cli();
    if (!found)
        return fail(fmt::format("{} is unavailable and the Desktop-managed official Codex CLI could not be discovered: {}",
                                stock_variable, found.error().display()));
    return *found;
}

// Expects the program to be set already. VELLORO_STOCK_CODEX_PATH is not among the removed names,
// so an inherited value reaches the child.
void finish_official_cli(ChildCommand& command, const Arguments& args, const EnvironmentPairs& proxy_pairs) {
    command.args.insert(command.args.end(), args.begin(), args.end());
    for (const char* name : {"CODEX_CLI_PATH", "VELLORO_HOST_NODE_PATH", "VELLORO_HOST_RUNTIME_PATH",
                             "VELLORO_REMOTE_SSH_MANAGED", "VELLORO_REMOTE_LISTENER_CHILD"})
        command.removed.emplace_back(name);
    command.set.insert(command.set.end(), proxy_pairs.begin(), proxy_pairs.end());
}

}  // namespace

// Removals are applied before settings, so a name in both lists ends up with its set value. A
// setting replaces an existing entry in place, and when a name is set twice the later value wins.
std::vector<std::string> ChildCommand::environment(const Environment& base) const {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [k, v] : base.entries())
        if (std::find(removed.begin(), removed.end(), k) == removed.end()) entries.emplace_back(k, v);
    for (const auto& [k, v] : set) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == k; });
        if (it != entries.end())
            it->second = v;
        else
            entries.emplace_back(k, v);
    }
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (auto& [k, v] : entries) out.push_back(k + "=" + v);
    return out;
}



// The sources are tried in a fixed order: the explicit variable, then CODEX_CLI_PATH, then
// discovery for a leading sandbox argument. A failure in one branch is returned and does not fall
// through to the next.
Result<std::filesystem::path> resolve_stock_codex_path(const std::filesystem::path& shim_executable,
                                                       const Arguments& args, const Environment& env,
                                                       const ChildCommandServices& services) {
    std::filesystem::path candidate;
    if (auto stock = env.get(stock_variable)) {
        candidate = std::string(*stock);
    } else if (auto cli = env.get("CODEX_CLI_PATH")) {
        auto named = platform::canonical_existing_file(std::string(*cli));
        if (!named) return fail(named.error());
        auto own = platform::canonical_existing_file(shim_executable);
        if (!own) return fail(own.error());
        // Both sides are canonical, so two spellings of the same file compare equal.
        // CODEX_CLI_PATH only confirms that the shim was named as the CLI; another file there is
        // an error, not a candidate.
        if (*named != *own)
            return fail(fmt::format("{} is required when {} does not identify the running Shim", stock_variable,
                                    "CODEX_CLI_PATH"));
        auto managed = discover_managed(services);
        if (!managed) return std::unexpected(managed.error());
        candidate = *managed;
    } else if (!args.empty() && args[0] == "sandbox") {
        auto managed = discover_managed(services);
        if (!managed) return std::unexpected(managed.error());
        candidate = *managed;
    } else {
        return fail(fmt::format("{} is required", stock_variable));
    }
    // Each source that yields a candidate passes through this check, including a discovered one.
    auto target = platform::validate_proxy_target(shim_executable, candidate);
    if (!target) return fail(target.error());
    return *target;
}

Result<ChildCommand> child_command(const Arguments& args, const std::filesystem::path& shim_executable,
                                   const std::filesystem::path& stock_codex, bool plain, const Environment& env,
                                   const ChildCommandServices& services) {
    const bool remote_managed = env.equals("VELLORO_REMOTE_SSH_MANAGED", "1");
    const bool inherited_remote_bootstrap = env.is_set("VELLORO_LAUNCHER_PID") && remote_managed;
    const auto node = env.get("VELLORO_HOST_NODE_PATH");
    const auto runtime = env.get("VELLORO_HOST_RUNTIME_PATH");
    // Reading the system proxy settings is costly; only a managed remote computer needs them.
    const EnvironmentPairs proxy_pairs = remote_managed ? services.proxy_environment() : EnvironmentPairs{};

    ChildCommand command;
    command.program = stock_codex.native();
    // Plain mode returns before the Host Runtime checks, so neither an inherited remote session
    // nor a half-set pair of paths can make it fail.
    if (plain) {
        command.args.insert(command.args.end(), args.begin(), args.end());
        // The lossy form serves only the prefix test, as a name may hold bytes that are not UTF-8.
        // The original name is stored, because the later removal compares exact bytes.
        for (const auto& [name, value] : env.entries())
            if (platform::utf8_lossy(name).starts_with("VELLORO_") &&
                std::find(command.removed.begin(), command.removed.end(), name) == command.removed.end())
                command.removed.push_back(name);
        command.removed.emplace_back("CODEX_CLI_PATH");
        command.set.insert(command.set.end(), proxy_pairs.begin(), proxy_pairs.end());
        return command;
    }
    if (should_start_host_runtime(args, env)) {
        // Tested before the paths are looked at, so this mixture fails even when node and runtime
        // are both configured. The listener case comes first to give its more specific message.
        if (inherited_remote_bootstrap) {
            if (is_default_remote_unix_listener(args))
                return fail("managed remote listener inherited a local velloro Launcher session; start remote "
                            "listeners only from an SSH session");
            return fail("local Desktop inherited remote Host bootstrap; restart through velloro with a clean local "
                        "environment");
        }
        if (node && runtime) {
            auto node_path = platform::validate_proxy_target(shim_executable, std::string(*node));
            if (!node_path) return fail(node_path.error());
            auto runtime_path = platform::canonical_existing_file(std::string(*runtime));
            if (!runtime_path) return fail(runtime_path.error());
            command.program = node_path->native();
            // The entry point goes in front of the caller's arguments, since node takes its first
            // positional argument as the script to run.
            command.args.push_back(platform::node_entrypoint_path(*runtime_path).native());
            command.args.insert(command.args.end(), args.begin(), args.end());
            command.removed = {"CODEX_CLI_PATH", "VELLORO_REMOTE_SSH_MANAGED", "VELLORO_REMOTE_LISTENER_CHILD"};
            // The child receives the checked paths in place of the inherited spellings. The proxy
            // pairs are appended after these, so they would win on an equal name.
            command.set = {{"VELLORO_STOCK_CODEX_PATH", stock_codex.native()},
                           {"VELLORO_HOST_NODE_PATH", node_path->native()},
                           {"VELLORO_HOST_RUNTIME_PATH", runtime_path->native()}};
            command.set.insert(command.set.end(), proxy_pairs.begin(), proxy_pairs.end());
            return command;
        }
        // With one path set the call fails; with neither it goes on to the official CLI. Arguments
        // that do not qualify for the Host Runtime never reach this test.
        if (node || runtime)
            return fail(fmt::format("{} and {} must be configured together", "VELLORO_HOST_NODE_PATH",
                                    "VELLORO_HOST_RUNTIME_PATH"));
    }
    finish_official_cli(command, args, proxy_pairs);
    return command;
}

}  // namespace velloro::shim
