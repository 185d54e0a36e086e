// provision.hpp — `velloro-updater ssh`: one request on standard input becomes one `ssh` command
// whose remote side runs the script of the action; its exit status and the last line of its output
// become one JSON answer on standard output ({"state":"installed"} or {"state":"not-installed"}) or
// one error sentence meant for the user.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "ssh/ssh_request.hpp"

namespace velloro::updater::ssh {

struct Limits {
    std::chrono::nanoseconds inspect = std::chrono::seconds(20);  // exactly the limit still waits
    std::chrono::nanoseconds change = std::chrono::seconds(300);
    std::chrono::nanoseconds poll = std::chrono::milliseconds(50);
};

// Reads the request (at most 16 KiB of standard input), provisions, prints the answer.
Result<void> apply(const Limits& limits = {});
// The request's text in, the state ("installed" or "not-installed") out.
Result<std::string> provision(std::string_view request_text, const Limits& limits = {});

// The script for the request's action, and whether it runs through the login-shell wrapper.
struct ActionScript {
    std::string script;
    bool through_login_shell = true;
};
Result<ActionScript> script_for(const Request& request);

// "installed" or "not-installed" from the output's last line.
Result<std::string> response_state(std::string_view output);
// The error text of a failed restart, from its last restart error marker line.
std::string restart_failure_message(std::string_view output);
// The message of a remote exit status 43 to 63.
std::optional<std::string_view> exit_code_message(int code);

}  // namespace velloro::updater::ssh
