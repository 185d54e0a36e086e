/*
 * Decides what the main window shows and loads it there. web_event and retry change the view state
 * under its lock and act on the window or the service only after releasing it, so neither navigate
 * nor begin_web is called from here with the lock held. The embedded pages get the zoom percent in
 * their query, read afresh at each load.
 */
#include "page_flow.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "main_window.hpp"
#include "navigation.hpp"
#include "shell.hpp"

namespace velloro::shell {
namespace {

std::uint16_t current_percent(Shell& shell) { return shell.zoom->lock()->percent; }

}  // namespace

void navigate(const framework::App& app, const web_url::Url& url) {
    auto webview = app.webview(main_label);
    // A missing webview only skips the load; page state that web_event has already changed stays
    // changed.
    if (!webview) return;
    if (!webview->load_url(std::string(url.buffer()))) std::fputs("Velloro: could not navigate the desktop window\n", stderr);
}

void navigate_loading(const framework::App& app, Status status) {
    auto url = navigation::embedded("/loading.html");
    url.set_encoded_query(fmt::format("status={}&zoom={}", to_string(status), current_percent(app.state<Shell>())));
    navigate(app, url);
}

void navigate_onboarding(const framework::App& app) {
    auto url = navigation::embedded("/onboarding.html");
    url.set_encoded_query(fmt::format("zoom={}", current_percent(app.state<Shell>())));
    navigate(app, url);
}

void web_event(const framework::App& app, readiness::WebEvent event) {
    auto& shell = app.state<Shell>();
    if (shell.launcher->quitting()) return;
    std::optional<Status> loading;
    std::optional<web_url::Url> target;
    {
        auto view = shell.view.lock();
        // In these two states events are dropped, so a late one cannot replace the onboarding page
        // or refill a window left idle.
        if (std::holds_alternative<page::Onboarding>(view->page) || std::holds_alternative<page::Idle>(view->page)) return;
        if (std::holds_alternative<readiness::web_event::Reconnecting>(event)) {
            view->page = page::Loading{Status::Reconnecting, std::nullopt};
            loading = Status::Reconnecting;
        } else if (auto* failed = std::get_if<readiness::web_event::Failed>(&event)) {
            view->page = page::Loading{Status::Error, std::move(failed->message)};
            loading = Status::Error;
        } else {
            auto& ready = std::get<readiness::web_event::Ready>(event);
            // Page and login URL change under one lock, so a check of a caller against both reads
            // a matching pair.
            view->page = page::Web{};
            view->web_login_url = ready.service.login_url;
            view->recovery.gave_up = false;
            target = ready.service.login_url;
            // The exchange empties the waiting route, so it goes into one load and not into the
            // next Ready.
            if (auto route = std::exchange(view->pending_route, std::nullopt)) navigation::apply_host_route(*target, *route);
        }
    }
    if (loading) navigate_loading(app, *loading);
    if (target) navigate(app, *target);
}

void retry(const framework::App& app) {
    auto& shell = app.state<Shell>();
    {
        auto view = shell.view.lock();
        auto* loading = std::get_if<page::Loading>(&view->page);
        if (!loading || loading->status != Status::Error) return;
        view->recovery.clear();
    }
    begin_web(app, true);
}

}  // namespace velloro::shell
