/*
 * Runs a tool to its end with its output captured and turns the outcome into a message. Both
 * functions tell a program that could not be run from one that ended with a failure, and add
 * detail from the tool's output when there is some. run_checked returns the failure so that its
 * caller can stop and clean up, while run_best_effort returns nothing and only prints a warning.
 */
#include "install/tool_run.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "console.hpp"
#include "diagnostics.hpp"

namespace velloro::updater::install {

namespace {

void warn(const std::string& text) { console::line(text); }

}  // namespace

Result<void> run_checked(const platform::Command& command, std::string_view label, std::string_view shown_program) {
    auto out = command.output();
    if (!out) return fail(fmt::format("Could not run {} executable {}: {}", label, shown_program, out.error().display()));
    if (out->status.success()) return {};
    const std::string detail = diagnostics::command_failure_detail(out->stdout_bytes, out->stderr_bytes);
    if (detail.empty()) return fail(fmt::format("{} failed with {}", label, out->status.display()));
    // With detail the message goes both to the console and to the caller; without it, only the
    // caller gets one.
    warn(fmt::format("{} failed with {}: {}", label, out->status.display(), detail));
    return fail(fmt::format("{} failed with {}: {}", label, out->status.display(), detail));
}

void run_best_effort(const platform::Command& command, std::string_view label, std::string_view shown_program) {
    auto out = command.output();
    if (!out) {
        warn(fmt::format("warning: could not run {} executable {}: {}", label, shown_program, out.error().display()));
        return;
    }
    if (out->status.success()) return;
    const std::string detail = diagnostics::command_failure_detail(out->stdout_bytes, out->stderr_bytes);
    if (detail.empty()) warn(fmt::format("warning: {} failed with {}", label, out->status.display()));
    else warn(fmt::format("warning: {} failed with {}: {}", label, out->status.display(), detail));
}

}  // namespace velloro::updater::install
