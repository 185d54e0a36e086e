// arguments.hpp — what the shim needs to know of a Codex CLI argument vector, without parsing it:
// the subcommand, whether an app-server may run on the Host Runtime, whether it asks for the
// default Unix-socket listener, and whether the shim may simply become the official CLI.
//
// Arguments are bytes; an argument is compared only once it is known to be valid UTF-8.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_caller.hpp"
#include "environment.hpp"

namespace velloro::shim {

using Arguments = std::vector<std::string>;

inline constexpr std::string_view desktop_originator = "Codex Desktop";

std::optional<std::size_t> subcommand_index(const Arguments& args, std::string_view name);
// 3 for the two multi-value app-server options, none for any other text.
std::optional<std::size_t> app_server_multi_value_count(std::string_view option);
bool should_start_host_runtime(const Arguments& args, const Environment& env);
bool is_default_remote_unix_listener(const Arguments& args);
bool host_runtime_paths_are_configured(const Environment& env);
bool should_replace_shim_with_stock_codex(const Arguments& args, DesktopCaller caller, bool plain,
                                          bool product_environment_absent);

}  // namespace velloro::shim
