#include "velloro/platform/desktop/background.hpp"

namespace velloro::platform::desktop::background {

void start_in_new_session(Command& command) {
    // posix_spawn's POSIX_SPAWN_SETSID: no code of ours runs between fork and exec.
    command.process_group(ProcessGroupMode::NewSession);
}

std::expected<void, PlatformError> configure_detached_service_command(Command& command) {
    command.env_remove("CODEX_DESKTOP_MANAGED");
    command.env_remove("CODEX_SERVICE_OWNER");
    start_in_new_session(command);
    return {};
}

}  // namespace velloro::platform::desktop::background
