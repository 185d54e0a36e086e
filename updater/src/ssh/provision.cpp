/*
 * Carries out one action on a remote computer over ssh and reports the resulting state as one line
 * of JSON. The request is read from standard input, checked and mapped to a script before any
 * connection is made. A reader then drains the child's output while its end is awaited within a
 * limit that depends on the action. On success the last output line must name the state; on
 * failure the exit code selects the message, except that a failed restart may bring its own text
 * in the output.
 */
#include "ssh/provision.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "output_tail.hpp"
#include "ssh/scripts.hpp"
#include "text.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::updater::ssh {

namespace {

// The fallback for exit codes without a message of their own, including the 255 that ssh returns
// for its own errors, and for a child that ended without an exit code.
constexpr std::string_view ssh_failed = "SSH failed. Check the address, key authentication and trusted host key";
// Lies just past the range of exit_code_message and has a meaning only for "restart"; after
// another action it leads to the general SSH message.
constexpr int restart_failed_code = 64;
constexpr std::size_t restart_detail_characters = 1024;

// One read may bring only part of the input, so reading goes on until the input ends or
// max_request_bytes have been taken.
Result<std::string> read_request_input() {
    std::string bytes(max_request_bytes, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        auto n = platform::fd_io::read_some(STDIN_FILENO, bytes.data() + have, bytes.size() - have);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        have += *n;
    }
    bytes.resize(have);
    return bytes;
}

// Nobody can answer a prompt here, as standard input is the null device: BatchMode turns password
// questions off, and strict checking refuses a host whose key is not already known. Standard error
// is discarded, so a script can report only through its exit code and standard output.
platform::Command ssh_command(const Request& request, const std::string& remote_line) {
    platform::Command command("ssh");
    command.args({"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=yes"});
    if (request.port) command.args({"-p", std::to_string(*request.port)});
    if (request.identity) command.args({"-i", *request.identity});
    // The "--" ends the options, so the host name is never read as one. The remote line is a
    // single argument, which ssh passes to the remote user's shell.
    command.args({"--", request.hostname, remote_line});
    command.stdin_mode(platform::Stdio::Null).stderr_mode(platform::Stdio::Null).stdout_mode(platform::Stdio::Piped);
    return command;
}

// The reader's bytes; its own failure and its read's failure are errors.
Result<std::string> joined_output(output_tail::TailReader& reader) {
    auto tail = reader.join();
    if (!tail) return fail("SSH output reader failed");
    return std::move(*tail);
}

}  // namespace

std::optional<std::string_view> exit_code_message(int code) {
    static constexpr std::string_view messages[] = {
        "Remote service is already installed. Connect and use its update button",
        "Only Mac and Linux remote computers are supported",
        "Node.js was not detected over SSH. Install it on the remote computer or add it to the login shell PATH, then retry",
        "npm installation failed. Check network access and global installation permissions",
        "Remote service configuration failed. Check Codex CLI and the remote desktop login",
        "Remote service was installed but could not start. Check the remote service and retry connecting",
        "Another remote installation is in progress. Wait and check again",
        "Remote service could not stop. Check the remote service before retrying",
        "Remote connection configuration could not be removed. Check file permissions",
        "Remote service is not installed. Use Install and connect instead",
        "This release is not published on npm, or the remote computer cannot reach the registry",
        "velloro was installed but is not on the remote PATH. Update this remote manually",
        "Remote Node.js is unsupported. Select Node.js 22.19 or later, except 23.x",
        "npm was not detected over SSH. Install it on the remote computer or add it to the login shell PATH, then retry",
        "Codex CLI was not detected over SSH. Install the command-line tool on the remote computer or add it to the login "
        "shell PATH, then retry. Codex Desktop is not required",
        "velloro was not detected over SSH. Install it on the remote computer or add it to the login shell PATH, then retry",
        "The active velloro does not match the global npm installation. Uninstall only the remote service, or remove the "
        "package manually on the remote computer",
        "The remote service was uninstalled, but removing the velloro package failed. Check npm permissions on the remote "
        "computer and retry",
        "The remote velloro platform package is missing or incomplete. Reinstall @velloro/cli on the remote computer, then "
        "retry",
        "The requested release packages are not all available on npm yet; retry later",
        "Checking or downloading the release from npm timed out; retry later",
    };
    // Ties the table to its range of 21 codes. A new message goes at the end, with the upper bound
    // raised here and in the check below.
    static_assert(std::size(messages) == 63 - 43 + 1);
    if (code < 43 || code > 63) return std::nullopt;
    return messages[code - 43];
}

// Only "install" and "update" need a release version, and a request without a usable one fails
// here, before ssh is started.
Result<ActionScript> script_for(const Request& request) {
    const std::string& action = request.action;
    // The inspection is the one script that explicitly asks not to run through a login shell.
    if (action == "inspect") return ActionScript{inspection_script(), false};
    if (action == "install" || action == "update") {
        auto version = release_version(request);
        if (!version) return std::unexpected(version.error());
        return ActionScript{action == "install" ? install_script(*version) : update_script(*version)};
    }
    if (action == "repair") return ActionScript{repair_script()};
    if (action == "restart") return ActionScript{restart_script()};
    if (action == "uninstall") return ActionScript{uninstall_script(request.uninstall_package)};
    return fail("Unknown SSH action");
}

// Only the last line counts, after trailing white space is trimmed, so a login banner printed
// earlier does no harm. The word after the marker must match exactly; "installed" and
// "not-installed" are the only results.
Result<std::string> response_state(std::string_view output) {
    const std::string text = platform::utf8_lossy(output);
    std::string_view last = text::trim_end(text);
    if (const auto feed = last.rfind('\n'); feed != std::string_view::npos) last.remove_prefix(feed + 1);
    if (last.starts_with(state_marker)) {
        const std::string_view state = last.substr(state_marker.size());
        if (state == "installed" || state == "not-installed") return std::string(state);
    }
    return fail("Unexpected SSH inspection response");
}

std::string restart_failure_message(std::string_view output) {
    const std::string text = platform::utf8_lossy(output);
    const auto lines = text::lines(text);
    // Searched from the end, so the latest marked line wins over earlier ones.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (!line->starts_with(restart_error_marker)) continue;
        const std::string_view rest = line->substr(restart_error_marker.size());
        // Control characters are removed before the cut, so they do not use up any of the 1024
        // characters.
        const std::string visible = text::without_control_characters(rest);
        const std::string_view detail = text::first_characters(visible, restart_detail_characters);
        const std::string_view trimmed = text::trim(detail);
        // An empty detail on the latest marked line leads to the general message; older lines are
        // not tried.
        if (trimmed.empty()) break;
        return fmt::format("Remote service restart failed: {}", trimmed);
    }
    return "Remote service restart failed; check the remote CLI and retry";
}

// The order is validation, then script, then ssh: a malformed request, a refused destination or an
// unknown action returns before any process is started.
Result<std::string> provision(std::string_view request_text, const Limits& limits) {
    if (auto utf8 = platform::require_utf8(request_text); !utf8) return fail(utf8.error());
    auto request = parse_request(request_text);
    if (!request) return std::unexpected(request.error());
    if (auto d = check_destination(*request); !d) return std::unexpected(d.error());
    auto chosen = script_for(*request);
    if (!chosen) return std::unexpected(chosen.error());

    auto child = ssh_command(*request, remote_command_line(chosen->script, chosen->through_login_shell)).spawn();
    if (!child) return fail(child.error());
    if (!child->stdout_pipe()) return fail("SSH output unavailable");
    // Started before the wait, because a child that fills the pipe with nobody reading would block
    // and run into the time limit. The pipe belongs to the reader from here on.
    auto reader = output_tail::TailReader::start(std::move(child->stdout_pipe()));
    if (!reader) {
        // Written out by hand because abort ends the program without returning an error to apply.
        std::fprintf(stderr, "velloro updater: cannot start the SSH output reader: %s\n", reader.error().c_str());
        std::abort();
    }

    // Looking has its own limit; the actions that may change the remote computer share the other.
    const auto limit = request->action == "inspect" ? limits.inspect : limits.change;
    auto ended = output_tail::wait_within(*child, limit, limits.poll);
    if (!ended) return fail(ended.error());
    // An empty inner value means the limit passed before the child ended.
    if (!*ended) return fail("SSH operation timed out; check the remote computer before retrying");
    const platform::ExitStatus status = **ended;
    // Exit status zero is not enough for any action: the output must also end in a valid state
    // line.
    if (status.success()) {
        auto output = joined_output(*reader);
        if (!output) return std::unexpected(output.error());
        return response_state(*output);
    }
    const std::optional<int> code = status.code();
    // An absent code never equals 64, so a child ended by a signal goes on to the general message.
    if (request->action == "restart" && code == restart_failed_code) {
        auto output = joined_output(*reader);
        if (!output) return std::unexpected(output.error());
        return fail(restart_failure_message(*output));
    }
    if (code)
        if (auto message = exit_code_message(*code)) return fail(std::string(*message));
    return fail(std::string(ssh_failed));
}

Result<void> apply(const Limits& limits) {
    auto input = read_request_input();
    if (!input) return std::unexpected(input.error());
    // The state can only be one of two fixed words, so it is put into the JSON without escaping,
    // for example {"state":"installed"}.
    auto state = provision(*input, limits);
    if (!state) return std::unexpected(state.error());
    // An answer that cannot be written is no success: the caller would read nothing.
    if (auto w = platform::fd_io::write_all(STDOUT_FILENO, fmt::format("{{\"state\":\"{}\"}}\n", *state)); !w)
        return fail(w.error());
    return {};
}

}  // namespace velloro::updater::ssh
