// navigation_policy.hpp — where window "main" may go. Its webview loads only the page the page state
// expects; other sites open in the user's browser, the service's media in preview windows; a crashed
// web-content process is recovered a few times a minute and then reported. Only main-frame loads are
// decided: what frames inside a page load is the page's business.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <velloro/framework/app.hpp>
#include <velloro/framework/webview.hpp>

#include "web/view.hpp"
#include "web/web_url.hpp"

namespace velloro::shell::web {

enum class NavigationDecision { Allow, AllowWebUi, AllowPreview, OpenExternal, Deny };

struct NewWindowAction {
    enum class Kind { OpenExternal, OpenPreview, NavigateMain, Deny };
    Kind kind = Kind::Deny;
    std::optional<web_url::Url> web_login_url;
};

// Pure forms of the two decisions, for a page state.
NavigationDecision navigation_for(const View& view, std::string_view url);
NewWindowAction new_window_action_for(const View& view, std::string_view url);
NavigationDecision navigation_for(const framework::App& app, std::string_view url);
NewWindowAction new_window_action_for(const framework::App& app, std::string_view url);

// The handlers that create_main_window installs on the main webview.
void install_navigation_handlers(const framework::App& app, framework::WebviewOptions& webview);

namespace web_content_recovery {

inline constexpr std::chrono::seconds window{60};
inline constexpr std::size_t limit = 3;
inline constexpr std::string_view give_up_text =
    "The WebView renderer process terminated repeatedly. Click Retry to reload.";

namespace action {
struct Ignore {};
struct ReloadActive {};
struct RestoreLogin {
    web_url::Url url;
};
struct RestartWeb {};
struct ReloadLoading {
    Status status;
};
struct ReloadOnboarding {};
struct GiveUp {
    std::string text;
};
}  // namespace action
using RecoveryAction = std::variant<action::Ignore, action::ReloadActive, action::RestoreLogin, action::RestartWeb,
                                    action::ReloadLoading, action::ReloadOnboarding, action::GiveUp>;

// Records one termination of the main webview's content process and says what to do about it.
RecoveryAction decide(WebContentRecovery& recovery, const Page& page, const std::optional<web_url::Url>& login_url,
                      const std::optional<std::string>& current_url, std::chrono::steady_clock::time_point now);

}  // namespace web_content_recovery

// Registered with the framework for every webview; acts for webview "main" only.
void handle_web_content_process_terminate(framework::App& app, framework::Webview& webview,
                                          framework::TerminationReason reason);

}  // namespace velloro::shell::web
