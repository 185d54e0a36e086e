// lib.hpp — `run`, the desktop program from its arguments to the end of its event loop.
#pragma once
#include <expected>
#include <string>
#include <vector>

namespace velloro::shell {

// `args` are the process arguments after the program name. The error is the display text of a
// fatal start-up error.
std::expected<void, std::string> run(std::vector<std::string> args);

}  // namespace velloro::shell
