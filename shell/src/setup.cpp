#include "setup.hpp"

#include <pthread.h>
#include <thread>

#include "dock_icon.hpp"
#include "main_window.hpp"
#include "menu.hpp"
#include "notifications.hpp"
#include "open_url.hpp"
#include "page_flow.hpp"
#include "readiness.hpp"
#include "tray.hpp"

namespace velloro::shell {

void name_this_thread(std::string_view name) noexcept {
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

namespace {

// The thread "web-service-watch": it starts the Web service on each request and posts every change of
// its availability to the main thread, where the page flow applies it.
std::expected<void, std::string> start_web_service_watch(channel::Receiver<WebStart> requests,
                                                         std::shared_ptr<launcher::Launcher> launcher,
                                                         const framework::App& app) {
    auto watching = readiness::spawn_watch(std::move(launcher), std::move(requests), [app](readiness::WebEvent event) {
        (void)app.dispatch([app, event = std::move(event)]() mutable { web_event(app, std::move(event)); });
    });
    if (!watching) return std::unexpected(std::move(watching.error()));
    watching->detach();
    return {};
}

}  // namespace

framework::SetupStep make_setup_step(SetupInputs inputs) {
    auto shared = std::make_shared<SetupInputs>(std::move(inputs));
    return [shared](framework::App& app) -> std::expected<void, std::string> {
        SetupInputs& in = *shared;
        const open_url::ShowMain show = [app](const std::string& route) { show_main(app, route); };
        // The link the program was started with arrived before setup finished: it waits for step 10.
        if (in.opened_link)
            if (auto url = web_url::parse(*std::exchange(in.opened_link, std::nullopt))) open_url::receive(*url, show);
        // No Dock tile until a window is shown.
        app.set_activation_policy(framework::ActivationPolicy::Accessory);
        if (app.on_main_thread()) apply_macos_dock_icon(app);
        if (!in.tray) {
            auto created = create_main_window(app, in.onboarding ? "/onboarding.html" : "/loading.html");
            if (!created) return created;
        }
        notifications::install_action_handler(app);
        if (auto installed = tray::install(app, in.locale); !installed) return installed;
        if (auto installed = menu::install(app, in.locale); !installed) return installed;

        auto ready = readiness::ShellReady::publish(in.launcher->data_dir());
        if (!ready) return std::unexpected(std::move(ready.error()));
        app.manage(std::make_shared<readiness::ShellReady>(std::move(*ready)));

        if (auto watching = start_web_service_watch(std::move(in.web_start), in.launcher, app); !watching) return watching;
        if (!in.tray) {
            show_main(app, std::nullopt);
            if (!in.onboarding) begin_web(app, false);
        }
        open_url::finish_setup(show);
        return {};
    };
}

}  // namespace velloro::shell
