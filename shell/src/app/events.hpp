// events.hpp — the window-event handler and the run-event handler (exit, opened URLs, reopen).
#pragma once
#include <optional>

#include <velloro/framework/application.hpp>

#include "drop/drop_staging.hpp"

namespace velloro::shell::app {

void handle_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event);

// The run-event handler; it owns the file-drop staging directory and deletes it at exit.
framework::RunEventHandler make_run_event_handler(std::optional<drop::DropStagingDir> staging);

}  // namespace velloro::shell::app
