/*
 * Builds the one-shot setup step that turns a started application into a visible desktop program.
 * The closure from make_setup_step consumes its inputs in a fixed order: window and chrome first,
 * then the readiness record, then the watch thread, and the held link at the end. A failed window,
 * tray, menu, record or thread returns its error at once, leaving the later steps undone. Start
 * requests reach the watch thread through the channel, and its events come back to the main thread
 * by dispatch.
 */
#include "app/setup.hpp"

#include <pthread.h>
#include <thread>

#include "app/open_url.hpp"
#include "app/readiness.hpp"
#include "chrome/dock_icon.hpp"
#include "chrome/menu.hpp"
#include "chrome/tray.hpp"
#include "notifications/notification_click.hpp"
#include "web/main_window.hpp"
#include "web/page_flow.hpp"

namespace velloro::shell::app {

void name_this_thread(std::string_view name) noexcept {
    // Linux takes 15 bytes plus the NUL and refuses a longer name outright, so
    // "instance-activations" becomes "instance-activa".
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

namespace {

// The thread "web-service-watch": it starts the Web service on each request and posts every change of
// its availability to the main thread, where the page flow applies it.
std::expected<void, std::string> start_web_service_watch(channel::Receiver<web::web_service::WebStart> requests,
                                                         std::shared_ptr<web::launcher::Launcher> launcher,
                                                         const framework::App& app) {
    auto watching = web::web_service::spawn_watch(
        std::move(launcher), std::move(requests), [app](web::web_service::WebEvent event) {
            (void)app.dispatch([app, event = std::move(event)]() mutable { web::web_event(app, std::move(event)); });
        });
    if (!watching) return std::unexpected(std::move(watching.error()));
    watching->detach();
    return {};
}

}  // namespace

framework::SetupStep make_setup_step(SetupInputs inputs) {
    // The closure is not mutable, so its body can move from the inputs only through this pointer;
    // after one run the channel end and the link are spent.
    auto shared = std::make_shared<SetupInputs>(std::move(inputs));
    return [shared](framework::App& app) -> std::expected<void, std::string> {
        SetupInputs& in = *shared;
        const open_url::ShowMain show = [app](const std::string& route) { web::show_main(app, route); };
        // The link the program was started with counts as opened during setup: it is held until setup ends.
        if (in.opened_link)
            if (auto url = web::web_url::parse(*std::exchange(in.opened_link, std::nullopt)))
                open_url::receive(*url, show);
        // No Dock tile until a window is shown.
        app.set_activation_policy(framework::ActivationPolicy::Accessory);
        if (app.on_main_thread()) chrome::apply_macos_dock_icon(app);
        if (!in.tray) {
            auto created = web::create_main_window(app, in.onboarding ? "/onboarding.html" : "/loading.html");
            if (!created) return created;
        }
        notifications::install_action_handler(app);
        if (auto installed = chrome::tray::install(app, in.locale); !installed) return installed;
        if (auto installed = chrome::menu::install(app, in.locale); !installed) return installed;

        auto ready = readiness::ShellReady::publish(in.launcher->data_dir());
        if (!ready) return std::unexpected(std::move(ready.error()));
        // Handed to the application, the record outlives this step; left as a local, its
        // destructor would withdraw the file on return.
        app.manage(std::make_shared<readiness::ShellReady>(std::move(*ready)));

        if (auto watching = start_web_service_watch(std::move(in.web_start), in.launcher, app); !watching) return watching;
        if (!in.tray) {
            web::show_main(app, std::nullopt);
            if (!in.onboarding) web::begin_web(app, false);
        }
        open_url::finish_setup(show);
        return {};
    };
}

}  // namespace velloro::shell::app
