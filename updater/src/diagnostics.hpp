// diagnostics.hpp — command output turned into one-line failure details: long-running commands write
// into a command log beside the status file, and a failure message ends with an extract of the log's
// tail and its path; short tool runs are condensed from their captured output. Lines that look like
// they carry credentials never reach an extract.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::updater::diagnostics {

// The open log; its two descriptors must stay open until the command has been started.
struct CommandLog {
    std::filesystem::path path;
    platform::UniqueFd stdout_fd;
    platform::UniqueFd stderr_fd;
};

// Opens `log_name` beside the status file (appended to or truncated, mode 0666 before the umask) and
// sends the command's standard output and standard error there. On an error the command is unchanged.
Result<CommandLog> capture(platform::Command& command, const std::filesystem::path& status_path,
                           std::string_view log_name, bool append);

// "; {lines}; log: {path}" with up to 4 npm error-code lines (npm mode) or 2 other lines from the
// log's last 16 KiB, or "; log: {path}" when none is found or the log cannot be read.
std::string log_details(const std::filesystem::path& log_path, bool npm_mode);

// Standard error's lines (standard output's when standard error is blank), trimmed, joined with
// " | " and cut at 400 characters.
std::string command_failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace velloro::updater::diagnostics
