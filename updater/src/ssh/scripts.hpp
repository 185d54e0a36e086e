// scripts.hpp — the POSIX shell scripts that provisioning runs on the remote computer, one per
// action, and the command line that carries them there. Every script but the inspection prints a
// state marker as its last line and ends with a status of its own for each failing step (43 to 64);
// all but the inspection run under /bin/sh after the account's login shell has read its start files.
#pragma once
#include <string>
#include <string_view>

namespace velloro::updater::ssh {

inline constexpr std::string_view state_marker = "__VELLORO_SSH_STATE__=";
inline constexpr std::string_view restart_error_marker = "__VELLORO_SSH_RESTART_ERROR__=";

// `version` is a release number that `release_version` accepted (digits and dots).
std::string inspection_script();
std::string install_script(std::string_view version);
std::string update_script(std::string_view version);
std::string repair_script();
std::string restart_script();
std::string uninstall_script(bool remove_package);

// The text as one single-quoted word of the POSIX shell.
std::string shell_quote(std::string_view text);

// Runs the script through /bin/sh from the account's login shell after it read its start files.
// Receives the script, encoded by `encode_for_transport`, as its first positional parameter.
std::string login_shell_wrapper();

// The script with every byte that a login shell could read as anything but itself inside single
// quotes (line feeds, quotes, "!", the escape characters, bytes outside printable ASCII) written as
// a printf octal escape, so that the command line holds no line feed that csh would refuse.
std::string encode_for_transport(std::string_view script);

// What the account's shell runs: the inspection script directly, any other through the wrapper.
std::string remote_command_line(std::string_view script, bool through_login_shell);

}  // namespace velloro::updater::ssh
