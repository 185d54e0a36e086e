// events.hpp — the window-event handler and the run-event handler (exit order, opened URLs, reopen).
#pragma once
#include <optional>

#include <velloro/framework/application.hpp>

#include "drop_staging.hpp"

namespace velloro::shell {

void handle_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event);

// The run-event handler; it owns the file-drop staging directory and deletes it at exit.
framework::RunEventHandler make_run_event_handler(std::optional<DropStagingDir> staging);

// The exit steps, in order; each runs even when an earlier one failed.
void run_exit_steps(const framework::App& app);

}  // namespace velloro::shell
