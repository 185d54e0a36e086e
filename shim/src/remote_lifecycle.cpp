/*
 * Finds the process behind a remote Host socket, decides whether it is the installed listener that
 * was asked for, and reports it as reusable or stops its tree. Both paths run alike at first: lsof
 * names the socket's owners, a process snapshot supplies parents and executables, and
 * matching_roots climbs from the owners to the listener. Exactly one root must match before it is
 * reused or signalled. For termination the same snapshot then yields the descendants, and liveness
 * is judged by id together with start time.
 */
#include "remote_lifecycle.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <set>
#include <thread>

#include "process_identity.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/signal.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shim {
namespace {

using Clock = std::chrono::steady_clock;
using platform::ProcessSnapshot;

// Returns a view into the argument, so the text must outlive it. For " 42\n" the first kept index
// is 1 and the last is 2, which gives a length of 2.
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// Accepts one optional plus sign and then digits to the end. "+42" gives 42, while an empty
// string, "42x", "-1" and the overflowing 4294967296 give none.
std::optional<std::uint32_t> parse_pid(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
    std::uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// The tool gets an empty stdin so that it cannot consume the shim's own. A non-zero exit is not an
// error here; callers check the status themselves.
Result<platform::Command::Output> run_tool(platform::Command command) {
    command.stdin_mode(platform::Stdio::Null);
    auto out = command.output();
    if (!out) return fail(out.error());
    return std::move(*out);
}

// For paths that may fail to resolve without harm: the caller treats none as no match.
// required_canonical below is for paths whose absence has to stop the operation.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

Result<std::filesystem::path> required_canonical(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    return c;
}

// A command line names a path in the form it was given or in its canonical form: the Host
// Runtime's command line is built from the canonical paths, callers may pass a symbolic link.
bool mentions_either_form(const std::vector<std::string>& tokens, const std::filesystem::path& path) {
    // The given form is tried first, which avoids touching the file system when it matches.
    if (command_mentions_path(tokens, path)) return true;
    auto c = canonical_or_none(path);
    return c && *c != path && command_mentions_path(tokens, *c);
}

// The start time is compared along with the id, so a new process that has taken over an old id
// does not count as the old one still running.
bool alive(const ProcessSnapshot& p) {
    auto seen = observe_process_snapshot(p.pid, p.started_at_micros);
    return seen && seen->has_value();
}

// Waits until none of the processes is alive, or the limit has passed.
void wait_for_exit(const std::vector<ProcessSnapshot>& processes, Clock::time_point since,
                   std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    // Returns nothing about how it ended, so callers have to check again who is left. The
    // processes are examined before the limit, which gives them a last look after the final sleep.
    for (;;) {
        auto first_alive = std::find_if(processes.begin(), processes.end(), alive);
        if (first_alive == processes.end()) return;
        if (Clock::now() - since >= limit) return;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace

// Gives the whole command line as one element, because ps joins the arguments with blanks and
// their boundaries are lost. The matchers below therefore treat a single element as a line to
// search. Any failure gives an empty list, which matches no listener. The doubled `w` keeps ps
// from cutting long lines.
std::vector<std::string> ps_command_tokens(std::uint32_t pid) {
    platform::Command ps("ps");
    ps.args({"-ww", "-p", std::to_string(pid), "-o", "command="});
    ps.stderr_mode(platform::Stdio::Null);
    auto out = run_tool(std::move(ps));
    if (!out || !out->status.success() || !platform::is_valid_utf8(out->stdout_bytes)) return {};
    auto line = trim(out->stdout_bytes);
    if (line.empty()) return {};
    return {std::string(line)};
}

// Expects the role first and then pairs of option and path in any order. A repeated option keeps
// its last value, and all four paths are required for either role.
Result<TerminateOptions> parse_terminate_options(const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "stock" && args[0] != "managed"))
        return fail("remote listener role must be 'stock' or 'managed'");
    TerminateOptions o;
    o.role = args[0];
    std::optional<std::filesystem::path> socket, stock, node, runtime;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        // `i` stands on an option name and its value follows. For {"stock", "--socket", "/s"} the
        // loop reads 1 and 2 and ends at 3; without "/s" it would fail here instead of reading
        // past the end.
        if (i + 1 >= args.size()) return fail(fmt::format("{} requires a path", args[i]));
        const std::string& name = args[i];
        if (name == "--socket")
            socket = args[i + 1];
        else if (name == "--stock-codex")
            stock = args[i + 1];
        else if (name == "--node")
            node = args[i + 1];
        else if (name == "--host-runtime")
            runtime = args[i + 1];
        else
            return fail(fmt::format("unknown remote lifecycle option '{}'", name));
    }
    if (!socket) return fail("--socket is required");
    if (!stock) return fail("--stock-codex is required");
    if (!node) return fail("--node is required");
    if (!runtime) return fail("--host-runtime is required");
    o.socket = *socket;
    o.stock_codex = *stock;
    o.node = *node;
    o.host_runtime = *runtime;
    return o;
}

Result<std::vector<std::uint32_t>> socket_owner_process_ids(const std::filesystem::path& socket) {
    platform::Command id("id");
    id.arg("-u");
    auto uid_out = run_tool(std::move(id));
    if (!uid_out) return std::unexpected(uid_out.error());
    if (!uid_out->status.success()) return fail("cannot resolve the current user ID");
    if (!platform::is_valid_utf8(uid_out->stdout_bytes)) return fail("id printed a user ID that is not valid UTF-8");
    const std::string uid(trim(uid_out->stdout_bytes));

    std::vector<std::string> paths{socket.native()};
    // The socket may have been opened under either spelling, so lsof is asked about both when they
    // differ.
    if (auto c = canonical_or_none(socket); c && *c != socket) paths.push_back(c->native());
    platform::Command lsof("lsof");
    // `-a` makes lsof require the user and the path together; without it the conditions are
    // alternatives and unrelated processes of the user would be listed. `-t` prints bare ids, `-n`
    // avoids host name lookups, and `--` keeps a path that begins with a dash from being read as
    // an option.
    lsof.args({"-n", "-t", "-a", "-u", uid, "--"});
    lsof.args(paths);
    auto out = run_tool(std::move(lsof));
    if (!out) return std::unexpected(out.error());
    // lsof also exits with a failure when it finds nothing, so an empty output means no owners. If
    // there is output it is used despite the status, since one of two given paths may have gone
    // unmatched.
    if (!out->status.success() && out->stdout_bytes.empty()) return std::vector<std::uint32_t>{};
    if (!platform::is_valid_utf8(out->stdout_bytes)) return fail("lsof printed output that is not valid UTF-8");
    // The set drops duplicates and makes the result ascending.
    std::set<std::uint32_t> ids;
    std::string_view text = out->stdout_bytes;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = trim(text.substr(0, nl));
        if (auto pid = parse_pid(line)) ids.insert(*pid);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

bool has_default_listener(const std::vector<std::string>& tokens) {
    std::string joined;
    for (const auto& t : tokens) {
        if (!joined.empty()) joined += ' ';
        joined += t;
    }
    auto has_token = [&](std::string_view v) { return std::find(tokens.begin(), tokens.end(), v) != tokens.end(); };
    const bool app_server = has_token("app-server") || joined.find(" app-server ") != std::string::npos;
    bool unix_listen = has_token("--listen=unix://");
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
        if (tokens[i] == "--listen" && tokens[i + 1] == "unix://") unix_listen = true;
    // Searching inside text is limited to the one-element form; with separate arguments the exact
    // comparisons above have already answered.
    if (tokens.size() == 1 && (joined.find(" --listen unix://") != std::string::npos ||
                               joined.find(" --listen=unix://") != std::string::npos))
        unix_listen = true;
    const bool proxy = has_token("proxy") || joined.find(" app-server proxy") != std::string::npos;
    return app_server && unix_listen && !proxy;
}

// Compares whole words, so "/opt/codex" is not found in a line that names "/opt/codex-old". Quotes
// around a word are stripped first, so "'/opt/codex'" does match.
bool command_mentions_path(const std::vector<std::string>& tokens, const std::filesystem::path& path) {
    const std::string text = platform::utf8_lossy(path.native());
    if (std::find(tokens.begin(), tokens.end(), text) != tokens.end()) return true;
    if (tokens.size() != 1) return false;
    std::string_view line = tokens[0];
    constexpr std::string_view space = " \t\n\f\r";
    while (!line.empty()) {
        auto b = line.find_first_not_of(space);
        if (b == std::string_view::npos) break;
        line.remove_prefix(b);
        auto e = line.find_first_of(space);
        std::string_view word = line.substr(0, e);
        while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
        while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
        if (word == text) return true;
        if (e == std::string_view::npos) break;
        // The remainder begins with the blank that ended this word; the next pass skips it.
        line.remove_prefix(e);
    }
    return false;
}

// Climbs from each socket owner through its parents and takes the nearest process that looks like
// the requested listener. The owner can be a child of the listener, which is why its own command
// line is not enough. Owners absent from the snapshot are passed over.
Result<std::vector<ProcessSnapshot>> matching_roots(const std::vector<std::uint32_t>& owners,
                                                    const std::vector<ProcessSnapshot>& snapshots,
                                                    const TerminateOptions& options, const CommandTokens& tokens_of) {
    std::map<std::uint32_t, const ProcessSnapshot*> index;
    // The index points into `snapshots`, which stays unchanged during the call.
    for (const auto& s : snapshots) index.emplace(s.pid, &s);
    std::vector<ProcessSnapshot> roots;
    std::set<std::uint32_t> root_ids;
    for (std::uint32_t owner : owners) {
        auto it = index.find(owner);
        if (it == index.end()) continue;
        // Resolved after an owner has been found in the snapshot, so missing installation files
        // are an error just when there is something to compare them with.
        auto node = required_canonical(options.node);
        if (!node) return std::unexpected(node.error());
        auto stock = required_canonical(options.stock_codex);
        if (!stock) return std::unexpected(stock.error());
        const ProcessSnapshot* p = it->second;
        // The limit ends the climb even if parent ids in the snapshot form a loop.
        for (int examined = 0; p && examined < 32; ++examined) {
            const auto exe = canonical_or_none(p->executable);
            const auto tokens = tokens_of(p->pid);
            bool matches = false;
            // The stock listener is either the official CLI's executable itself or node running
            // the CLI's path; both must also show the default listen arguments.
            if (options.role == "stock") {
                matches = (exe && *exe == *stock && has_default_listener(tokens)) ||
                          (exe && *exe == *node && mentions_either_form(tokens, options.stock_codex) &&
                           has_default_listener(tokens));
            } else {
                // A process can replace its visible command line with a title. Then there are no
                // paths or options left to check, so a known title is accepted provided that the
                // executable is the configured node.
                const bool titled = tokens.size() == 1 && std::find(std::begin(listener_titles), std::end(listener_titles),
                                                                    tokens[0]) != std::end(listener_titles);
                matches = exe && *exe == *node &&
                          ((mentions_either_form(tokens, options.host_runtime) && has_default_listener(tokens)) ||
                           titled);
            }
            if (matches) {
                // Several owners can lead to the same listener, for instance a parent and child
                // that both hold the socket; it is recorded once.
                if (root_ids.insert(p->pid).second) roots.push_back(*p);
                break;
            }
            auto parent = index.find(p->parent_pid);
            p = parent == index.end() ? nullptr : parent->second;
        }
    }
    return roots;
}

Result<bool> existing_listener_is_reusable(const std::filesystem::path& socket, const std::filesystem::path& stock_codex,
                                           const std::optional<std::filesystem::path>& node,
                                           const std::optional<std::filesystem::path>& host_runtime) {
    // One path without the other describes neither a managed nor a stock listener.
    if (node.has_value() != host_runtime.has_value())
        return fail("VELLORO_HOST_NODE_PATH and VELLORO_HOST_RUNTIME_PATH must be configured together");
    // The stock role has no node or runtime of its own, so the CLI's path fills both fields.
    // matching_roots resolves the node path for either role and would fail on an empty one.
    TerminateOptions options{node ? "managed" : "stock", socket, stock_codex, node.value_or(stock_codex),
                             host_runtime.value_or(stock_codex)};
    auto owners = socket_owner_process_ids(socket);
    if (!owners) return std::unexpected(owners.error());
    // A free socket is a plain no. An occupied one whose owner does not match is an error further
    // down, so the caller cannot mistake it for free.
    if (owners->empty()) return false;
    auto snapshots = platform::process_snapshots();
    if (!snapshots) return fail(snapshots.error());
    auto roots = matching_roots(*owners, *snapshots, options);
    if (!roots) return std::unexpected(roots.error());
    if (roots->size() != 1) return fail("remote Host socket owner does not match the requested installed listener");
    return true;
}

// Asks the whole tree to end, waits, forces those still alive, waits again, and fails if one
// remains. Signals go to snapshots, not bare ids, so the start time stays available to identify
// the process.
Result<void> terminate_tree(const ProcessSnapshot& root, const std::vector<ProcessSnapshot>& snapshots,
                            const TerminateTimings& timings) {
    std::vector<ProcessSnapshot> tree{root};
    std::set<std::uint32_t> members{root.pid};
    // Repeats until a pass adds nothing, because a child may be listed before its parent. With
    // root 10 and the list 30 (parent 20), 20 (parent 10), the first pass adds 20, the second 30,
    // and the third ends the loop. The membership test also stops cycles.
    for (bool added = true; added;) {
        added = false;
        for (const auto& s : snapshots)
            if (members.count(s.parent_pid) && !members.count(s.pid)) {
                tree.push_back(s);
                members.insert(s.pid);
                added = true;
            }
    }
    // Puts the root last, so its descendants are signalled before it.
    std::stable_partition(tree.begin(), tree.end(), [&](const ProcessSnapshot& s) { return s.pid != root.pid; });
    for (const auto& s : tree)
        if (auto t = platform::terminate_process_instance(s, false); !t) return fail(t.error());
    wait_for_exit(tree, Clock::now(), timings.after_term, timings.poll);
    // Collected afresh, since the wait may have ended by time limit with some processes still
    // running.
    std::vector<ProcessSnapshot> survivors;
    for (const auto& s : tree)
        if (alive(s)) survivors.push_back(s);
    for (const auto& s : survivors)
        if (auto t = platform::terminate_process_instance(s, true); !t) return fail(t.error());
    wait_for_exit(survivors, Clock::now(), timings.after_kill, timings.poll);
    for (const auto& s : survivors)
        if (alive(s)) return fail(fmt::format("remote listener PID {} did not exit", s.pid));
    return {};
}

// Unlike the reuse check, an unowned socket is an error here, because there is nothing to
// terminate. No process is signalled until options, owners and the single matching root have been
// settled.
Result<int> run_terminate(const std::vector<std::string>& args, const TerminateTimings& timings) {
    auto options = parse_terminate_options(args);
    if (!options) return std::unexpected(options.error());
    auto owners = socket_owner_process_ids(options->socket);
    if (!owners) return std::unexpected(owners.error());
    if (owners->empty())
        return fail(fmt::format("no process owns remote Host socket {}", platform::display_path(options->socket)));
    auto snapshots = platform::process_snapshots();
    if (!snapshots) return fail(snapshots.error());
    auto roots = matching_roots(*owners, *snapshots, *options);
    if (!roots) return std::unexpected(roots.error());
    if (roots->size() != 1) return fail("remote Host socket owner does not match the requested installed listener");
    if (auto stopped = terminate_tree(roots->front(), *snapshots, timings); !stopped) return std::unexpected(stopped.error());
    // Printed after the whole tree has gone, as a key and value on stdout, for example
    // "terminated_pid=4321".
    std::printf("terminated_pid=%u\n", roots->front().pid);
    return 0;
}

}  // namespace velloro::shim
