#include "chrome/tray.hpp"

#include <velloro/framework/dialog.hpp>

#include "app/readiness.hpp"
#include "app/shell.hpp"
#include "web/core_commands.hpp"

namespace velloro::shell::chrome::tray {

std::expected<void, std::string> install(const framework::App&, const std::string&) { return {}; }

void quit(const framework::App& app) {
    auto launcher = app.state<app::Shell>().launcher;
    if (!launcher->begin_quitting()) return;
    app.state<app::readiness::ShellReady>().remove_if_owned();
    web::core_commands::launcher_action<void>(
        web::core_commands::runtime_of(app), launcher, [](web::launcher::Launcher& l) { return l.run({"stop"}); },
        [app](std::expected<void, std::string> stopped) {
            if (stopped) return app.exit(0);
            framework::show_message_dialog(
                app, {.title = "Velloro", .message = stopped.error(), .kind = framework::MessageKind::Error},
                [app](bool) { app.exit(1); });
        });
}

}  // namespace velloro::shell::chrome::tray
