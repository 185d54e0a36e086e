/*
 * Answers yes-or-no questions about a raw argument vector, some with the help of environment
 * variables, and keeps no state between calls. The global options are walked first to find the
 * subcommand; the app-server questions then scan on from the argument after it. The option tables
 * tell both walks how many arguments to step over, so an option listed in the wrong table shifts
 * what is read as the next option. An option that no table knows ends the walk with a negative
 * answer.
 */
#include "arguments.hpp"

#include <algorithm>
#include <array>

#include "velloro/platform/utf8.hpp"

namespace velloro::shim {
namespace {

using platform::is_valid_utf8;

constexpr std::array<std::string_view, 15> global_value_options = {
    "-c", "--config", "--enable", "--disable", "--remote", "--remote-auth-token-env", "--local-provider", "-m",
    "--model", "-p", "--profile", "-s", "--sandbox", "-C", "--cd"};
constexpr std::array<std::string_view, 4> global_flags = {"--oss", "--strict-config",
                                                          "--dangerously-bypass-approvals-and-sandbox",
                                                          "--dangerously-bypass-hook-trust"};
constexpr std::array<std::string_view, 12> app_server_value_options = {
    "-c", "--config", "--enable", "--disable", "--listen", "--ws-auth", "--ws-token-file", "--ws-token-sha256",
    "--ws-shared-secret-file", "--ws-issuer", "--ws-audience", "--ws-max-clock-skew-seconds"};
constexpr std::array<std::string_view, 3> app_server_flags = {"--stdio", "--strict-config",
                                                              "--analytics-default-enabled"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view a) {
    return std::find(table.begin(), table.end(), a) != table.end();
}

// option=value in one argument, for an option of the table.
template <std::size_t N>
bool is_inline_value(const std::array<std::string_view, N>& table, std::string_view a) {
    // The length test comes first so that a[o.size()] is in range. "--config=x" matches "--config"
    // because index 8 holds '='; "--config=" passes with an empty value, and "-cx" matches
    // nothing.
    return std::any_of(table.begin(), table.end(), [&](std::string_view o) {
        return a.size() > o.size() && a.substr(0, o.size()) == o && a[o.size()] == '=';
    });
}

enum class ScanMode { HostRuntime, DefaultListener };

// The app-server options after the subcommand: true when the scan reaches the end (an argument
// that is not valid UTF-8 counts as the end).
bool scan_app_server_options(const Arguments& args, std::size_t start, ScanMode mode, int& listens) {
    const std::size_t n = args.size();
    std::size_t i = start;
    while (i < n) {
        const std::string_view a = args[i];
        if (!is_valid_utf8(a)) break;
        // These checks must come before the tables, which also hold --listen and --stdio and would
        // accept them with any address. In HostRuntime mode the tables do handle them, and listens
        // stays untouched.
        if (mode == ScanMode::DefaultListener) {
            if (a == "--stdio") return false;
            if (a == "--listen") {
                if (i + 1 >= n || !is_valid_utf8(args[i + 1]) || args[i + 1] != "unix://") return false;
                if (++listens > 1) return false;
                i += 2;
                continue;
            }
            if (a.starts_with("--listen=")) {
                if (a != "--listen=unix://" || ++listens > 1) return false;
                i += 1;
                continue;
            }
        }
        // The value is stepped over unread, so one that looks like an option, or is not valid
        // UTF-8, does not stop the scan.
        if (contains(app_server_value_options, a)) {
            if (i + 1 >= n) return false;
            i += 2;
        } else if (is_inline_value(app_server_value_options, a) || contains(app_server_flags, a)) {
            i += 1;
        } else if (app_server_multi_value_count(a)) {
            // The values sit at i + 1 to i + 3, so an option at index 4 needs at least 8
            // arguments. The three is fixed here and must agree with app_server_multi_value_count,
            // whose number is not read.
            if (i + 3 >= n) return false;
            for (std::size_t k = 1; k <= 3; ++k)
                if (args[i + k].empty()) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string_view trim_space(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    return s;
}

// A -c override that routes the app-server to the memory-generation provider.
bool selects_memgen_provider(std::string_view text) {
    // Splits at the first '='. For model_provider = "openai-memgen" the key loses its trailing
    // space, and the value loses its space before its quotes, since quotes are stripped only at
    // the very ends.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) return false;
    if (trim_space(text.substr(0, eq)) != "model_provider") return false;
    return trim_quotes(trim_space(text.substr(eq + 1))) == "openai-memgen";
}

// Reads the whole vector, before and after the subcommand, and one match is enough: a later
// override naming another provider does not undo it.
bool config_selects_memgen(const Arguments& args) {
    const std::size_t n = args.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view a = args[i];
        if (!is_valid_utf8(a)) break;
        if (a == "-c" || a == "--config") {
            if (i + 1 < n && is_valid_utf8(args[i + 1]) && selects_memgen_provider(args[i + 1])) return true;
            // With the loop's own step this passes over the value, so a value that reads like
            // "--config=..." is not taken for an option.
            ++i;
        } else if (a.starts_with("-c=")) {
            if (selects_memgen_provider(a.substr(3))) return true;
        } else if (a.starts_with("--config=")) {
            if (selects_memgen_provider(a.substr(9))) return true;
        }
    }
    return false;
}

}  // namespace

// For {"-c", "x=1", "app-server"} and the name app-server the result is 2. For {"exec",
// "app-server"} it is none, because the walk stops at exec.
std::optional<std::size_t> subcommand_index(const Arguments& args, std::string_view name) {
    const std::size_t n = args.size();
    std::size_t i = 0;
    while (i < n) {
        const std::string_view a = args[i];
        if (!is_valid_utf8(a)) return std::nullopt;
        if (a == name) return i;
        if (contains(global_value_options, a)) {
            if (i + 1 >= n) return std::nullopt;
            i += 2;
        } else if (is_inline_value(global_value_options, a) || contains(global_flags, a)) {
            i += 1;
        } else {
            return std::nullopt;  // the first positional argument decides
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> app_server_multi_value_count(std::string_view option) {
    if (option == "--mcp-launch-cwd" || option == "--plugin-mcp-launch-cwd") return 3;
    return std::nullopt;
}

// An unset or empty originator does not prevent the Host Runtime; a value other than
// desktop_originator does.
bool should_start_host_runtime(const Arguments& args, const Environment& env) {
    auto index = subcommand_index(args, "app-server");
    if (!index) return false;
    if (auto originator = env.get("CODEX_INTERNAL_ORIGINATOR_OVERRIDE");
        originator && !originator->empty() && *originator != desktop_originator)
        return false;
    if (config_selects_memgen(args)) return false;
    int listens = 0;
    return scan_app_server_options(args, *index + 1, ScanMode::HostRuntime, listens);
}

// The scan rejects a second listener, but with no --listen it still succeeds with a count of 0,
// hence the test for exactly 1.
bool is_default_remote_unix_listener(const Arguments& args) {
    auto index = subcommand_index(args, "app-server");
    if (!index) return false;
    int listens = 0;
    return scan_app_server_options(args, *index + 1, ScanMode::DefaultListener, listens) && listens == 1;
}

bool host_runtime_paths_are_configured(const Environment& env) {
    return env.is_set("VELLORO_HOST_NODE_PATH") && env.is_set("VELLORO_HOST_RUNTIME_PATH");
}

// An exec-server started by the Desktop or its descendant is replaced whatever the two flags say.
// Note that sandbox counts only as the very first argument, while the other two subcommands may
// follow global options.
bool should_replace_shim_with_stock_codex(const Arguments& args, DesktopCaller caller, bool plain,
                                          bool product_environment_absent) {
    const bool exec_server = subcommand_index(args, "exec-server").has_value();
    if (exec_server && (caller == DesktopCaller::Desktop || caller == DesktopCaller::DesktopDescendant)) return true;
    if (plain || product_environment_absent)
        return exec_server || subcommand_index(args, "app-server") || (!args.empty() && args[0] == "sandbox");
    return false;
}

}  // namespace velloro::shim
