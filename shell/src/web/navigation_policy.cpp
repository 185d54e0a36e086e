// navigation_policy.cpp — the navigation, new-window, page-load and permission handlers of the main
// webview, and the recovery of its web-content process.
#include "web/navigation_policy.hpp"


#include "app/diagnostics.hpp"
#include "app/shell.hpp"
#include "chrome/menu.hpp"
#include "chrome/preview_window.hpp"
#include "web/main_window.hpp"
#include "web/navigation.hpp"
#include "web/page_flow.hpp"

namespace velloro::shell::web {
namespace {

template <class P> bool is(const Page& page) { return std::holds_alternative<P>(page); }

// Text that does not parse is dropped without a report. The parsed URL is moved into the task,
// because the caller's text may be gone when the blocking pool runs it. The result of
// spawn_blocking is ignored: if the task cannot be queued, no browser opens.
void open_in_browser(const framework::App& app, std::string_view text) {
    auto url = web_url::parse(text);
    if (!url) return;
    (void)app.spawn_blocking([url = std::move(*url)] { navigation::open_browser(url); });
}

}  // namespace

// Answers from the page state and the URL alone, so the page state has to be set before the
// matching load starts. A Web UI address loaded while the page is still Loading is denied, for
// example; apply_web_event stores page::Web before it returns its Navigate outcome, and that order
// must stay.
NavigationDecision navigation_for(const View& view, std::string_view text) {
    if (is<page::Idle>(view.page) && text == "about:blank") return NavigationDecision::Allow;
    const auto url = web_url::parse(text);
    if (!url) return NavigationDecision::Deny;
    const bool web = is<page::Web>(view.page);
    switch (navigation::classify(*url, view.web_login_url)) {
    case navigation::Target::EmbeddedPage: {
        const auto path = url->encoded_path();
        // Only the path is compared, so the query does not matter:
        // /loading.html?status=error&zoom=100 passes while the page is Loading. Each embedded page
        // passes only in its own state, and with page::Web neither does.
        const bool expected = (path == "/onboarding.html" && is<page::Onboarding>(view.page)) ||
                              (path == "/loading.html" && is<page::Loading>(view.page));
        return expected ? NavigationDecision::Allow : NavigationDecision::Deny;
    }
    case navigation::Target::WebUi: return web ? NavigationDecision::AllowWebUi : NavigationDecision::Deny;
    case navigation::Target::Preview: return web ? NavigationDecision::AllowPreview : NavigationDecision::Deny;
    case navigation::Target::External: return NavigationDecision::OpenExternal;
    case navigation::Target::Blocked: return NavigationDecision::Deny;
    }
    return NavigationDecision::Deny;
}

NewWindowAction new_window_action_for(const View& view, std::string_view text) {
    using Kind = NewWindowAction::Kind;
    // The login URL is copied in even for a denied request. Kind and URL thus come from one look
    // at the view, and a preview opens with the URL its decision was made with.
    NewWindowAction action{Kind::Deny, view.web_login_url};
    const auto url = web_url::parse(text);
    if (!url) return action;
    const bool web = is<page::Web>(view.page);
    switch (navigation::classify_new_window(*url, view.web_login_url)) {
    case navigation::NewWindowTarget::WebUiRoot: action.kind = web ? Kind::NavigateMain : Kind::Deny; break;
    case navigation::NewWindowTarget::Preview: action.kind = web ? Kind::OpenPreview : Kind::Deny; break;
    case navigation::NewWindowTarget::External: action.kind = Kind::OpenExternal; break;
    case navigation::NewWindowTarget::Blocked: action.kind = Kind::Deny; break;
    }
    return action;
}

NavigationDecision navigation_for(const framework::App& app, std::string_view url) {
    return navigation_for(*app.state<app::Shell>().view.lock(), url);
}

NewWindowAction new_window_action_for(const framework::App& app, std::string_view url) {
    return new_window_action_for(*app.state<app::Shell>().view.lock(), url);
}

// The handlers take app by value because they run after this function has returned. Each one reads
// the page state when it is called, not when it is installed.
void install_navigation_handlers(const framework::App& app, framework::WebviewOptions& webview) {
    webview.on_permission = [app](framework::Webview&, framework::PermissionKind kind) {
        const bool web = is<page::Web>(app.state<app::Shell>().view.lock()->page);
        return kind == framework::PermissionKind::Microphone && web ? framework::PermissionDecision::Allow
                                                                    : framework::PermissionDecision::Default;
    };
    webview.on_navigation = [app](framework::Webview&, const framework::NavigationRequest& request) {
        // Frames inside a page load what the page asks for.
        if (!request.is_main_frame) return framework::NavigationDecision::Allow;
        switch (navigation_for(app, request.url)) {
        case NavigationDecision::OpenExternal:
            // Tentative: the browser opens once the navigation is known to be the main frame's.
            if (!request.tentative) open_in_browser(app, request.url);
            return framework::NavigationDecision::Deny;
        case NavigationDecision::Deny: return framework::NavigationDecision::Deny;
        // Takes in Allow, AllowWebUi and AllowPreview, which are the same to the framework. A new
        // enumerator would also be allowed here, so one that should refuse needs a case of its
        // own.
        default: return framework::NavigationDecision::Allow;
        }
    };
    // Acts on the start of a load only. The login URL is copied into back under the view lock, and
    // the navigation is dispatched as a separate task after the lock is released. A start URL that
    // classifies as WebUi leaves back empty, so loading the Web UI does not set off another load.
    webview.on_page_load = [app](framework::Webview&, framework::PageLoadEvent event, const std::string& started) {
        if (event != framework::PageLoadEvent::Started) return;
        auto& shell = app.state<app::Shell>();
        if (auto restored = chrome::menu::set_accelerators_suppressed(app, false); !restored)
            app::diagnostics::report("could not restore menu accelerators: {}", restored.error());
        shell.sidebar->close_all(app);
        std::optional<web_url::Url> back;
        {
            auto view = shell.view.lock();
            if (page_flow::gives_way_to_web_ui(started, *view)) back = view->web_login_url;
        }
        // Whatever else the window shows while the Web UI is live gives way to it: an embedded page, a
        // media file, or a blank or error page that a page's own navigation left.
        if (back) (void)app.dispatch([app, url = std::move(*back)] { navigate(app, url); });
    };
    webview.on_new_window = [app](framework::Webview&, const framework::NewWindowRequest& request) {
        auto action = new_window_action_for(app, request.url);
        switch (action.kind) {
        case NewWindowAction::Kind::OpenPreview: {
            auto& shell = app.state<app::Shell>();
            const auto theme = *shell.theme.lock();
            return chrome::preview_window::open(app, request.url, action.web_login_url, shell.locale, theme);
        }
        case NewWindowAction::Kind::NavigateMain:
            (void)app.dispatch([app, text = request.url] {
                // The page state may have changed between the request and this task, for instance
                // to Loading after a Failed event, so the decision is made again before the main
                // window moves.
                if (new_window_action_for(app, text).kind != NewWindowAction::Kind::NavigateMain) return;
                if (auto url = web_url::parse(text)) navigate(app, *url);
            });
            break;
        case NewWindowAction::Kind::OpenExternal: open_in_browser(app, request.url); break;
        case NewWindowAction::Kind::Deny: break;
        }
        return framework::NewWindowResponse::deny();
    };
}

namespace web_content_recovery {

// Terminations of the last 60 seconds are kept oldest first, and up to 3 of them are answered with
// a recovery. With terminations at 0, 10 and 20 seconds, a fourth at 50 finds three entries and
// gives up; a fourth at 60 first drops the one at 0, whose age is no longer below the window, and
// is recovered. Call it under the view lock, as recovery and page belong to the view.
RecoveryAction decide(WebContentRecovery& recovery, const Page& page, const std::optional<web_url::Url>& login_url,
                      const std::optional<std::string>& current_url, std::chrono::steady_clock::time_point now) {
    if (is<page::Idle>(page)) return action::Ignore{};
    // Given up, the error page is still brought back, uncounted, so that its Retry answers.
    if (recovery.gave_up) return action::ReloadLoading{Status::Error};
    while (!recovery.terminations.empty()) {
        const auto age = now > recovery.terminations.front() ? now - recovery.terminations.front()
                                                             : std::chrono::steady_clock::duration::zero();
        if (std::chrono::duration_cast<std::chrono::seconds>(age) < window) break;
        recovery.terminations.pop_front();
    }
    // The termination that exceeds the limit is not recorded. From then on gave_up answers before
    // anything is counted, until, for instance, a Ready event resets it.
    if (recovery.terminations.size() >= limit) {
        recovery.gave_up = true;
        return action::GiveUp{std::string(give_up_text)};
    }
    recovery.terminations.push_back(now);
    if (is<page::Onboarding>(page)) return action::ReloadOnboarding{};
    if (auto* loading = std::get_if<page::Loading>(&page)) return action::ReloadLoading{loading->status};
    // Idle, Onboarding and Loading have been answered above. A reload is chosen only if the
    // webview still shows the Web UI. With no URL, one that does not parse or a media file, a
    // reload would not bring the Web UI back, so the login URL is loaded, or the Web start-up
    // begun again if there is none.
    if (current_url) {
        auto url = web_url::parse(*current_url);
        if (url && navigation::classify(*url, login_url) == navigation::Target::WebUi) return action::ReloadActive{};
    }
    if (login_url) return action::RestoreLogin{*login_url};
    return action::RestartWeb{};
}

}  // namespace web_content_recovery

// The window's URL is read first, the decision is made under the view lock, and the window is
// touched only after the lock is released, as the navigation handler takes the same lock. Nothing
// is recovered when no Shell is registered or the launcher is quitting.
void handle_web_content_process_terminate(framework::App& app, framework::Webview& webview,
                                          framework::TerminationReason) {
    namespace recovery = web_content_recovery;
    if (webview.label() != main_label) return;
    auto shell = app.try_state<app::Shell>();
    if (!shell || shell->launcher->quitting()) return;
    std::optional<std::string> current;
    if (auto url = webview.url()) current = std::move(*url);
    std::optional<web_url::Url> login;
    recovery::RecoveryAction action;
    {
        auto view = shell->view.lock();
        login = view->web_login_url;
        action = recovery::decide(view->recovery, view->page, login, current, std::chrono::steady_clock::now());
        // The page has to be Loading with Error before navigate_loading below: navigation_for
        // refuses /loading.html in another state, and take_retry accepts only this status.
        if (auto* give_up = std::get_if<recovery::action::GiveUp>(&action))
            view->page = page::Loading{Status::Error, give_up->text};
    }
    auto say = [](std::string_view line) { app::diagnostics::report("{}", line); };
    // The lambda is instantiated for each action. Ignore matches no branch and does nothing; a new
    // action without a branch would compile and be ignored as well.
    std::visit(
        [&](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, recovery::action::ReloadActive>) {
                say("WKWebView WebContent process terminated; reloading active page");
                if (auto reloaded = webview.reload(); !reloaded) {
                    app::diagnostics::report("could not reload WKWebView after termination: {}",
                                             reloaded.error().message);
                    if (login) navigate(app, *login);
                    else begin_web(app, true);
                }
            } else if constexpr (std::is_same_v<A, recovery::action::RestoreLogin>) {
                say("WKWebView WebContent process terminated; restoring Web login URL");
                navigate(app, a.url);
            } else if constexpr (std::is_same_v<A, recovery::action::RestartWeb>) {
                say("WKWebView WebContent process terminated; restarting Web startup");
                begin_web(app, true);
            } else if constexpr (std::is_same_v<A, recovery::action::ReloadLoading>) {
                say("WKWebView WebContent process terminated; reloading loading page");
                navigate_loading(app, a.status);
            } else if constexpr (std::is_same_v<A, recovery::action::ReloadOnboarding>) {
                say("WKWebView WebContent process terminated; reloading onboarding page");
                navigate_onboarding(app);
            } else if constexpr (std::is_same_v<A, recovery::action::GiveUp>) {
                say("WKWebView WebContent process terminated repeatedly; stopping auto-reload");
                navigate_loading(app, Status::Error);
            }
        },
        action);
}

}  // namespace velloro::shell::web
