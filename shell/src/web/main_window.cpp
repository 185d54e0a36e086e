/*
 * Creates the main window and moves it between the onboarding page, the loading page and the Web
 * UI. The functions that show it change the page state in app::Shell first, then create or
 * navigate the window, and make it visible last; if creation fails, they put back the page state
 * they replaced. begin_web enters the loading state before it wakes the watch thread. These entry
 * points do nothing once the launcher is quitting. The state locks last for single statements, so
 * a call that locks again can follow.
 */
#include "web/main_window.hpp"

#include <fmt/format.h>

#include <velloro/framework/assets.hpp>
#include <velloro/version.hpp>

#include "app/diagnostics.hpp"
#include "app/shell.hpp"
#include "chrome/context_menu.hpp"
#include "chrome/visibility.hpp"
#include "downloads/webview_handler.hpp"
#include "drop/file_drop.hpp"
#include "web/navigation_policy.hpp"
#include "web/page_bridge.hpp"
#include "web/page_flow.hpp"

namespace velloro::shell::web {

std::string main_user_agent() {
    return fmt::format("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
                       "VelloroShell/{}",
                       velloro::version);
}

namespace {
// Looked up at each event, so an observer set after the window was created still receives its
// later loads.
std::function<void(framework::PageLoadEvent, const std::string&)> main_load_observer;
}  // namespace

void set_main_load_observer(std::function<void(framework::PageLoadEvent event, const std::string& url)> observer) {
    main_load_observer = std::move(observer);
}

std::expected<void, std::string> create_main_window(const framework::App& app, std::string_view path) {
    auto& shell = app.state<app::Shell>();
    // Copies the number out and drops the lock at the end of the statement; the same value serves
    // the script and the zoom below.
    const auto percent = shell.zoom->lock()->percent;
    while (path.starts_with('/')) path.remove_prefix(1);

    framework::WindowOptions window;
    window.label = std::string(main_label);
    window.title = "Velloro";
    window.inner_size = {1140, 800};
    window.min_inner_size = framework::Size{400, 320};
    window.visible = false;
    window.menu_bar = true;
    framework::WebviewOptions webview;
    webview.label = std::string(main_label);
    webview.url = framework::asset_url(path);
    webview.user_agent = main_user_agent();
    webview.scripts.push_back(framework::UserScript{navigation::initialization_script(percent, shell.boot_id), true});
    // Must come before the wrapper below, which moves the handler installed here into itself. In
    // the other order the wrapper would hold an empty function.
    install_navigation_handlers(app, webview);
    webview.downloads = downloads::handler(app);
    webview.on_page_load = [policy = std::move(webview.on_page_load)](framework::Webview& view,
                                                                      framework::PageLoadEvent event,
                                                                      const std::string& url) {
        policy(view, event, url);
        if (main_load_observer) main_load_observer(event, url);
    };

    auto created = app.create_window(std::move(window), std::move(webview));
    if (!created) return std::unexpected(std::move(created.error().message));
    // The window is still hidden, so the user does not see it move to its restored state.
    shell.window_state->restore(*created);
    if (auto installed = chrome::context_menu::install(app, *created); !installed) return installed;
    if (shell.drop_staging_dir)
        if (auto view = created->webview()) drop::install_file_drop(app, *view, *shell.drop_staging_dir);
    // A zoom that fails is only reported and the window is kept. The factor is a fraction: 125
    // percent gives 1.25.
    if (auto view = created->webview())
        if (auto zoomed = view->set_zoom(percent / 100.0); !zoomed)
            app::diagnostics::report("could not apply initial desktop shell zoom: {}", zoomed.error().message);

    // One observation per window: a guard of an earlier window is released first.
    auto guard = shell.occlusion_observer.lock();
    // Assignment alone would build the new observation while the old one still existed.
    guard->reset();
    *guard = chrome::visibility::macos_occlusion::observe_window(*created, app);
    return {};
}

namespace {

void print_create_failure(const std::string& error) {
    app::diagnostics::report("could not create the desktop window: {}", error);
}

// Nothing when the webview is missing or cannot tell its address.
std::optional<std::string> current_url(const framework::App& app) {
    auto webview = app.webview(main_label);
    if (!webview) return std::nullopt;
    auto url = webview->url();
    if (!url) return std::nullopt;
    return std::move(*url);
}

}  // namespace

void show_main(const framework::App& app, std::optional<std::string> route) {
    auto& shell = app.state<app::Shell>();
    if (shell.launcher->quitting()) return;
    // Taken before anything is created: it later tells a window that must be sent back to the
    // loading page from one that is already there.
    const bool existed = app.window(main_label).has_value();
    std::optional<std::string> current;
    if (existed && !route) current = current_url(app);
    // The plan may already change the page state, which is why the failure path below restores
    // `plan.replaced`.
    const auto plan = page_flow::plan_show_main(*shell.view.lock(), existed, std::move(route), current);

    if (!existed) {
        // The page the page state allows: a window created for onboarding starts there.
        const bool onboarding = std::holds_alternative<page::Onboarding>(shell.view.lock()->page);
        if (auto created = create_main_window(app, onboarding ? "/onboarding.html" : "/loading.html"); !created) {
            print_create_failure(created.error());
            if (plan.replaced) shell.view.lock()->page = *plan.replaced;
            return;
        }
    }
    // A start takes precedence over a target. A new window needs no reset, since it was just
    // created on its first page.
    if (plan.start) begin_web(app, existed);
    else if (plan.target) navigate(app, *plan.target);
    (void)chrome::set_visible(app, true);
}

void show_onboarding(const framework::App& app) {
    auto& shell = app.state<app::Shell>();
    if (shell.launcher->quitting()) return;
    const bool existed = app.window(main_label).has_value();
    // The state changes before the window does; `replaced` holds the earlier page in case creation
    // fails.
    const auto replaced = page_flow::enter_onboarding(*shell.view.lock(), existed);
    shell.sidebar->close_all(app);
    if (!existed) {
        if (auto created = create_main_window(app, "/onboarding.html"); !created) {
            print_create_failure(created.error());
            if (replaced) shell.view.lock()->page = *replaced;
            return;
        }
    } else {
        navigate_onboarding(app);
    }
    (void)chrome::set_visible(app, true);
}

void relaunch_onboarding(const framework::App& app) {
    auto& shell = app.state<app::Shell>();
    if (shell.launcher->quitting()) return;
    // The lock ends with this statement, before show_onboarding locks the view again. Any page
    // other than idle is left as it is and only brought to view.
    const bool idle = std::holds_alternative<page::Idle>(shell.view.lock()->page);
    if (idle) show_onboarding(app);
    else (void)chrome::set_visible(app, true);
}

void begin_web(const framework::App& app, bool reset) {
    auto& shell = app.state<app::Shell>();
    if (shell.launcher->quitting()) return;
    page_flow::begin_loading(*shell.view.lock());
    if (reset) {
        shell.sidebar->close_all(app);
        navigate_loading(app, Status::Starting);
    }
    // When the request cannot be delivered, no watcher will answer it, so the failure is raised
    // here and the page does not stay on loading.
    if (!shell.web_start.send(web_service::WebStart{}))
        web_event(app, web_service::web_event::Failed{std::string(web_watcher_stopped)});
}

}  // namespace velloro::shell::web
