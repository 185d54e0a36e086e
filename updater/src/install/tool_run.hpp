// tool_run.hpp — short tool runs of an installation, their output captured in memory: failures of
// the steps that make an installation become errors, those of the steps that only finish it warnings.
#pragma once
#include <string_view>

#include "result.hpp"
#include "velloro/platform/command.hpp"

namespace velloro::updater::install {

// `shown_program` is the program as messages name it.
Result<void> run_checked(const platform::Command& command, std::string_view label, std::string_view shown_program);
void run_best_effort(const platform::Command& command, std::string_view label, std::string_view shown_program);

}  // namespace velloro::updater::install
