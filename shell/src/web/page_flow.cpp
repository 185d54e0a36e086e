/*
 * Turns Web-service events, retries and requests to show the main window into changes of the View,
 * and then into loads of the main webview. The functions in page_flow work on the View or build
 * URLs, and return an outcome or plan; the functions after them load the window. web_event shows
 * the path: lock, apply, unlock, navigate. The page state must be stored before the load starts,
 * because the navigation handler checks each main-frame load against it.
 */
#include "web/page_flow.hpp"


#include <fmt/format.h>

#include "app/diagnostics.hpp"
#include "app/shell.hpp"
#include "web/main_window.hpp"
#include "web/navigation.hpp"

namespace velloro::shell::web::page_flow {
namespace {

bool is_web(const View& view) { return std::holds_alternative<page::Web>(view.page); }

}  // namespace

// False without a login URL, since there would be nothing to go to. A URL that does not parse
// counts as something other than the Web UI and gives way.
bool gives_way_to_web_ui(std::string_view url, const View& view) {
    if (!is_web(view) || !view.web_login_url) return false;
    const auto parsed = web_url::parse(url);
    return !parsed || navigation::classify(*parsed, view.web_login_url) != navigation::Target::WebUi;
}

Url loading_url(Status status, std::uint16_t zoom_percent) {
    auto url = navigation::embedded("/loading.html");
    url.set_encoded_query(fmt::format("status={}&zoom={}", to_string(status), zoom_percent));
    return url;
}

Url onboarding_url(std::uint16_t zoom_percent) {
    auto url = navigation::embedded("/onboarding.html");
    url.set_encoded_query(fmt::format("zoom={}", zoom_percent));
    return url;
}

void begin_loading(View& view) { view.page = page::Loading{Status::Starting, std::nullopt}; }

Outcome apply_web_event(View& view, const web_service::WebEvent& event) {
    if (std::holds_alternative<page::Onboarding>(view.page) || std::holds_alternative<page::Idle>(view.page))
        return outcome::Nothing{};
    if (std::holds_alternative<web_service::web_event::Reconnecting>(event)) {
        view.page = page::Loading{Status::Reconnecting, std::nullopt};
        return outcome::ShowLoading{Status::Reconnecting};
    }
    if (const auto* failed = std::get_if<web_service::web_event::Failed>(&event)) {
        view.page = page::Loading{Status::Error, failed->message};
        return outcome::ShowLoading{Status::Error};
    }
    const auto& ready = std::get<web_service::web_event::Ready>(event);
    view.page = page::Web{};
    // The stored login URL stays free of the route, which goes only onto the copy in target. The
    // exchange empties pending_route, so a Ready after a reconnect goes to the plain login URL
    // unless a new route was stored.
    view.web_login_url = ready.service.login_url;
    view.recovery.gave_up = false;
    auto target = ready.service.login_url;
    if (auto route = std::exchange(view.pending_route, std::nullopt)) navigation::apply_host_route(target, *route);
    return outcome::Navigate{std::move(target)};
}

// Leaves the page as it is; the caller starts the service. The recovery is cleared so that
// terminations before the retry do not count against the limit.
bool take_retry(View& view) {
    const auto* loading = std::get_if<page::Loading>(&view.page);
    if (!loading || loading->status != Status::Error) return false;
    view.recovery.clear();
    return true;
}

ShowMainPlan plan_show_main(View& view, bool window_exists, std::optional<std::string> route,
                            const std::optional<std::string>& current_url) {
    ShowMainPlan plan;
    const bool idle = std::holds_alternative<page::Idle>(view.page);
    const bool onboarding = std::holds_alternative<page::Onboarding>(view.page);
    // Onboarding is left only when a route asks for a place in the Web UI. If the window has yet
    // to be created, the page becomes Loading here and the old one is kept in replaced; a route
    // then waits in pending_route until Ready.
    if (idle || (onboarding && route)) {
        plan.start = true;
        view.recovery.clear();
        if (!window_exists) {
            plan.replaced = view.page;
            begin_loading(view);
        }
    }
    if (route) {
        if (is_web(view)) {
            if (view.web_login_url) {
                plan.target = *view.web_login_url;
                navigation::apply_host_route(*plan.target, *route);
            }
        } else {
            view.pending_route = std::move(route);
        }
    } else if (is_web(view) && view.web_login_url &&
               (!window_exists || (current_url && gives_way_to_web_ui(*current_url, view)))) {
        // A window created anew starts on an embedded page, which the live Web UI replaces, as it
        // replaces whatever else a page may have left in the window.
        plan.target = *view.web_login_url;
    }
    return plan;
}

// A waiting route is dropped, or the next Ready would send the window to a place asked for before
// onboarding.
std::optional<Page> enter_onboarding(View& view, bool window_exists) {
    std::optional<Page> replaced;
    if (!window_exists) replaced = view.page;
    view.page = page::Onboarding{};
    view.pending_route.reset();
    view.recovery.clear();
    return replaced;
}

}  // namespace velloro::shell::web::page_flow

namespace velloro::shell::web {
namespace {

std::uint16_t current_percent(app::Shell& shell) { return shell.zoom->lock()->percent; }

}  // namespace

void navigate(const framework::App& app, const web_url::Url& url) {
    auto webview = app.webview(main_label);
    if (!webview) return;
    if (!webview->load_url(std::string(url.buffer()))) app::diagnostics::report("could not navigate the desktop window");
}

void navigate_loading(const framework::App& app, Status status) {
    navigate(app, page_flow::loading_url(status, current_percent(app.state<app::Shell>())));
}

void navigate_onboarding(const framework::App& app) {
    navigate(app, page_flow::onboarding_url(current_percent(app.state<app::Shell>())));
}

// The view lock is a temporary, released at the end of the statement that calls apply_web_event.
// navigate runs after that, as the navigation handler locks the view itself.
void web_event(const framework::App& app, web_service::WebEvent event) {
    auto& shell = app.state<app::Shell>();
    if (shell.launcher->quitting()) return;
    const auto outcome = page_flow::apply_web_event(*shell.view.lock(), event);
    if (const auto* loading = std::get_if<page_flow::outcome::ShowLoading>(&outcome))
        navigate_loading(app, loading->status);
    else if (const auto* go = std::get_if<page_flow::outcome::Navigate>(&outcome))
        navigate(app, go->url);
}

void retry(const framework::App& app) {
    auto& shell = app.state<app::Shell>();
    if (page_flow::take_retry(*shell.view.lock())) begin_web(app, true);
}

}  // namespace velloro::shell::web
