// startup.hpp — `run`, the desktop program from its arguments to the end of its event loop: the options,
// the single-instance gate, the `Shell` and the handlers it registers, and the application context.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include <velloro/framework/application.hpp>

#include "app/instance.hpp"
#include "app/options.hpp"

namespace velloro::shell::app {

// `args` are the process arguments after the program name. The result is the exit status once the
// event loop has ended (0 on the orderly path), or the display text of a fatal start-up error.
std::expected<int, std::string> run(std::vector<std::string> args);

// The start-up sequence of the primary instance, from the Shell to the end of the event loop. A link
// the program was started with is handed on as if it was opened during start-up.
std::expected<int, std::string> run_primary(const Options& options, instance::Primary primary,
                                            std::optional<std::string> opened_link);

// A lone argument that is an absolute URL is an opened link (the desktop entry's "%u"), never an option.
bool is_opened_link(const std::vector<std::string>& args);

// The framework's application context: the embedded pages, their content security policy and the
// admission of window "main". Built on a thread of its own with an 8 MiB stack.
framework::Context make_context(const Options& options);

}  // namespace velloro::shell::app
