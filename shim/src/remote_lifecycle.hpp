// remote_lifecycle.hpp — recognising the managed remote listener before touching it: the
// processes that hold the listener socket open, walked up to the listener's root for the
// requested role. The reuse check only looks; the terminate mode stops the root's whole tree.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "velloro/platform/process.hpp"

namespace velloro::shim {

struct TerminateOptions {
    std::string role;  // "stock" or "managed"
    std::filesystem::path socket;
    std::filesystem::path stock_codex;
    std::filesystem::path node;
    std::filesystem::path host_runtime;
};

struct TerminateTimings {
    std::chrono::milliseconds after_term{3000};
    std::chrono::milliseconds after_kill{3000};
    std::chrono::milliseconds poll{25};
};

// The process titles by which a Host Runtime listener identifies itself.
inline constexpr std::string_view listener_titles[] = {"codex app-server desktop-ssh-websocket-v0.sock",
                                                       "velloro remote app-server listener"};

// A process's command line as ps prints it: none, or one token with the whole line.
using CommandTokens = std::function<std::vector<std::string>(std::uint32_t pid)>;
std::vector<std::string> ps_command_tokens(std::uint32_t pid);

Result<TerminateOptions> parse_terminate_options(const std::vector<std::string>& args);
Result<int> run_terminate(const std::vector<std::string>& args, const TerminateTimings& timings = {});
Result<bool> existing_listener_is_reusable(const std::filesystem::path& socket, const std::filesystem::path& stock_codex,
                                           const std::optional<std::filesystem::path>& node,
                                           const std::optional<std::filesystem::path>& host_runtime);
Result<std::vector<std::uint32_t>> socket_owner_process_ids(const std::filesystem::path& socket);
Result<std::vector<platform::ProcessSnapshot>> matching_roots(const std::vector<std::uint32_t>& owners,
                                                              const std::vector<platform::ProcessSnapshot>& snapshots,
                                                              const TerminateOptions& options,
                                                              const CommandTokens& tokens = ps_command_tokens);
bool has_default_listener(const std::vector<std::string>& tokens);
bool command_mentions_path(const std::vector<std::string>& tokens, const std::filesystem::path& path);
Result<void> terminate_tree(const platform::ProcessSnapshot& root, const std::vector<platform::ProcessSnapshot>& snapshots,
                            const TerminateTimings& timings = {});

}  // namespace velloro::shim
