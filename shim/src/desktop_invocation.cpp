/*
 * Decides who started the shim. classify_desktop_caller_with forms a first answer from the
 * environment and the argument signature, then finds the app bundle that owns the official CLI and
 * climbs the parent processes in search of that bundle's main executable. What the climb finds
 * overrides the first answer, while a failed lookup leaves the latest one standing. Bundle and
 * process reads go through CallerProbe, and nothing is kept between calls.
 */
#include "desktop_invocation.hpp"

#include <charconv>
#include <optional>

#include "velloro/platform/utf8.hpp"

namespace velloro::shim {
namespace {

using platform::is_valid_utf8;

// Compares whole path components, so /A/X.app/bin lies inside /A/X.app but /A/X.app2 does not. A
// path is inside itself, and neither path is normalised here.
bool inside(const std::filesystem::path& p, const std::filesystem::path& root) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *q != *r) return false;
    return true;
}

std::optional<desktop_discovery::DesktopBundle> owning_installation(const std::filesystem::path& cli,
                                                                    const CallerProbe& probe) {
    // Bundles can nest, so the nearest .app need not be the owner: the climb goes on until a
    // bundle names exactly this CLI. The root is its own parent, hence the explicit stop below.
    for (std::filesystem::path p = cli;; p = p.parent_path()) {
        if (p.has_filename() && p.extension() == ".app" && p.stem() != "") {
            if (auto bundle = probe.discover_from_root(p); bundle && bundle->managed_codex_cli == cli) return *bundle;
        }
        if (!p.has_relative_path()) break;
    }
    return std::nullopt;
}

}  // namespace


bool is_launcher_session(const Environment& env) {
    auto pid = env.get("VELLORO_LAUNCHER_PID");
    if (!pid || !is_valid_utf8(*pid) || !env.is_set("VELLORO_LAUNCHER_EXECUTABLE")) return false;
    // One leading plus is accepted and the rest must be a non-zero number that fits 32 bits: "+42"
    // passes, while "0", "++42", "42x" and "4294967296" do not.
    std::string_view digits = *pid;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && ptr == digits.data() + digits.size() && value != 0;
}

bool has_desktop_app_server_signature(const Arguments& args) {
    static constexpr std::string_view head[] = {"-c", "features.code_mode_host=true", "app-server",
                                                "--analytics-default-enabled"};
    const std::size_t n = args.size();
    if (n < 5) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (args[i] != head[i]) return false;
    // A later -c replaces an earlier one, so just the last value reaches the final test. An
    // unknown option, or one that lacks its values, rejects the whole shape.
    const std::string* last_config = nullptr;
    for (std::size_t i = 4; i < n;) {
        if (!is_valid_utf8(args[i])) return false;
        if (args[i] == "-c") {
            if (i + 1 >= n) return false;
            last_config = &args[i + 1];
            i += 2;
        } else if (auto count = app_server_multi_value_count(args[i])) {
            if (i + *count >= n) return false;
            i += 1 + *count;
        } else {
            return false;
        }
    }
    if (!last_config || !is_valid_utf8(*last_config)) return false;
    constexpr std::string_view prefix = "user@example.com_servers.codex_app.enabled=";
    std::string_view last = *last_config;
    if (!last.starts_with(prefix)) return false;
    last.remove_prefix(prefix.size());
    return last == "true" || last == "false";
}


DesktopCaller classify_desktop_caller_with(const std::filesystem::path& official_cli, const Arguments& args,
                                           const Environment& env, const CallerProbe& probe) {
    const bool launcher = is_launcher_session(env);
    const bool originator = env.equals("CODEX_INTERNAL_ORIGINATOR_OVERRIDE", desktop_originator);
    DesktopCaller answer = DesktopCaller::Undetermined;
    bool signature = false;
    if (launcher && has_desktop_app_server_signature(args)) {
        answer = DesktopCaller::DesktopDescendant;
        signature = true;
    }
    auto installation = owning_installation(official_cli, probe);
    if (!installation) return answer;
    auto current = probe.current();
    if (!current) return answer;
    platform::ProcessSnapshot child = *current;
    for (std::size_t depth = 1; depth <= max_ancestor_depth; ++depth) {
        if (child.parent_pid < 2 || child.parent_pid == child.pid) break;
        auto parent = probe.snapshot(child.parent_pid);
        if (!parent) break;
        if (parent->started_at_micros > child.started_at_micros) break;  // a reused id
        if (parent->executable == installation->main_executable) {
            // At depth 2 `child` is the shim's direct parent. Such a helper counts as the app
            // itself if it runs from inside the bundle and both originator and signature match;
            // otherwise the match proves descent alone.
            if (depth == 1 ||
                (depth == 2 && originator && signature && inside(child.executable, installation->bundle_root)))
                answer = DesktopCaller::Desktop;
            else
                answer = DesktopCaller::DesktopDescendant;
            break;
        }
        if (depth == 1 && !signature) {
            if (!launcher) {
                answer = DesktopCaller::External;
                break;
            }
            // Provisional: a launcher session keeps climbing, and a main executable found higher
            // up still turns External into DesktopDescendant.
            answer = inside(parent->executable, installation->bundle_root) ? DesktopCaller::DesktopDescendant
                                                                           : DesktopCaller::External;
        } else if (!launcher) {
            break;
        }
        child = std::move(*parent);
    }
    return answer;
}

}  // namespace velloro::shim
