// setup.hpp — the setup step, run once on the main thread as the event loop starts: activation policy
// and icon, window "main" on its embedded page, notification clicks, tray and menu bar, the readiness
// record, the thread "web-service-watch", and the first showing of the window with the Web start-up.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <velloro/framework/application.hpp>

#include "app/channel.hpp"
#include "app/shell.hpp"
#include "web/launcher.hpp"

namespace velloro::shell::app {

struct SetupInputs {
    channel::Receiver<web::web_service::WebStart> web_start;
    std::string locale;
    std::shared_ptr<web::launcher::Launcher> launcher;
    bool tray = false;
    bool onboarding = false;
    std::optional<std::string> opened_link;  // the link the program was started with
};

framework::SetupStep make_setup_step(SetupInputs inputs);

// Names the calling thread (at most 15 bytes reach the system).
void name_this_thread(std::string_view name) noexcept;

}  // namespace velloro::shell::app
