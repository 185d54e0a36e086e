// command_line.hpp — velloro-updater's command line: each form is the command word, an option and
// its value (or the word alone), compared exactly; anything else gets the two-line usage text.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace velloro::updater::command_line {

inline constexpr std::string_view usage_text =
    "usage: velloro-updater apply --request <absolute-json-file>\n"
    "       velloro-updater prepare-install --install-root <absolute-directory>\n";

// The arguments after the program name → the outcome of the selected command.
Result<void> run(std::span<const std::string> args);
// The exit status, after "velloro updater: {error}" on standard error for a failure.
int main(std::span<const std::string> args);

}  // namespace velloro::updater::command_line
