// dispatcher.hpp — the page commands of window "main": the commands modules' tables joined into one, the
// check of each argument against its parameter, and the guards that commands serving the Web UI pass
// first. A command is admitted by the URL of the frame that called it as well as by the URL the webview
// shows, so neither a foreign iframe inside the Web UI nor a page that the window left can use it.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <velloro/framework/app.hpp>
#include <velloro/framework/invoke.hpp>
#include <velloro/framework/webview.hpp>

#include "web/command_table.hpp"
#include "web/view.hpp"
#include "web/web_url.hpp"

namespace velloro::shell::app {
struct Shell;
}

namespace velloro::shell::web::dispatcher {

inline constexpr std::string_view not_main_window = "Desktop shell commands are only available on the main window";
inline constexpr std::string_view downloads_not_main_window = "Downloads are only available from the main window";
inline constexpr std::string_view not_web_page = "Desktop shell commands are only available on the active Web UI page";
inline constexpr std::string_view userinfo_refused = "Desktop shell commands are not permitted for URLs with userinfo";
inline constexpr std::string_view other_origin = "Desktop shell commands are restricted to the active Velloro Web origin";
inline constexpr std::string_view unauthenticated = "Desktop shell commands require an authenticated Web origin";

// Pure; called with the view lock held.
std::expected<void, std::string> authorize_web_command(const Page& page, const std::optional<web_url::Url>& login_url,
                                                       std::string_view caller_url);

std::expected<void, std::string> require_live_web_window(app::Shell& shell, const framework::Webview& webview,
                                                         const framework::InvokeContext& caller);
// The live login URL (with its token) for a caller that passes the guard.
std::expected<web_url::Url, std::string> require_live_web_login_url(app::Shell& shell, const framework::Webview& webview,
                                                                    const framework::InvokeContext& caller);

// Every command of window "main": the rows of the commands modules' tables, in one table.
command_table::Table routes();

// The framework's error for an argument that does not fit its parameter, or nothing when it fits.
std::optional<std::string> check(const framework::Invocation& invocation, const command_table::Param& param);

// The command handler of the application; false for a name that is not a command of window "main".
bool dispatch(framework::App& app, framework::Webview& webview, framework::Invocation& invocation,
              framework::Responder& responder);

// The answer of a command whose body comes later.
std::string not_available(std::string_view command);

}  // namespace velloro::shell::web::dispatcher
