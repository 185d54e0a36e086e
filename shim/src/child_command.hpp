// child_command.hpp — the official CLI's path and the command of the child that serves an
// invocation: the official CLI, or the Host Runtime (Node.js with the runtime script), each with
// the environment it must see.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "environment.hpp"
#include "error.hpp"
#include "velloro/platform/command.hpp"

namespace velloro::shim {

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// A child described before it starts: program, arguments and the changes to the inherited
// environment (removals first, then sets in order).
struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> removed;
    EnvironmentPairs set;

    // The child's whole environment, "NAME=value", built from `base`.
    std::vector<std::string> environment(const Environment& base) const;
    // A platform command with these changes on top of this process's inherited environment.
    platform::Command to_command() const;
};

// The platform services this step calls, passed in so that tests can stand in for them.
struct ChildCommandServices {
    std::function<std::expected<std::filesystem::path, platform::PlatformError>()> discover_managed_codex_cli;
    std::function<EnvironmentPairs()> proxy_environment;
    static ChildCommandServices production();
};

Result<std::filesystem::path> resolve_stock_codex_path(const std::filesystem::path& shim_executable,
                                                       const Arguments& args, const Environment& env,
                                                       const ChildCommandServices& services);

Result<ChildCommand> child_command(const Arguments& args, const std::filesystem::path& shim_executable,
                                   const std::filesystem::path& stock_codex, bool plain, const Environment& env,
                                   const ChildCommandServices& services);

}  // namespace velloro::shim
