// exit.hpp — what the desktop program does as it ends, in order: the occlusion observer, the sidebar
// browsers, the window frame, the zoom and notification settings and the badge, then its readiness record
// and the activation listener. Each step runs even when an earlier one failed.
#pragma once
#include <velloro/framework/app.hpp>

namespace velloro::shell::app {

void run_exit_steps(const framework::App& app);

}  // namespace velloro::shell::app
