// background.hpp — commands that start a service meant to outlive the desktop program.
#pragma once
#include <expected>

#include "velloro/platform/command.hpp"
#include "velloro/platform/error.hpp"

namespace velloro::platform::desktop::background {

// Drops the official app's managed-service markers (CODEX_DESKTOP_MANAGED, CODEX_SERVICE_OWNER) and
// makes the child lead a new session; streams stay as the caller set them. Never fails here.
std::expected<void, PlatformError> configure_detached_service_command(Command& command);
// The child starts a new session (and process group), out of our terminal and group.
void start_in_new_session(Command& command);

}  // namespace velloro::platform::desktop::background
