// dispatcher.cpp — the command table of window "main", argument checks and the guards.
#include "web/dispatcher.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "app/shell.hpp"
#include "app/startup_log.hpp"
#include "velloro/platform/json.hpp"
#include "web/core_commands.hpp"
#include "web/main_window.hpp"
#include "web/navigation.hpp"
#include "web/page_flow.hpp"
#include "web/window_commands.hpp"

namespace velloro::shell::web::dispatcher {
namespace {

enum class Guard { None, LiveWebWindow, LiveWebLoginUrl };
enum class Arg { String, Bool, U16, I8, U64, F64, Object, Surface, Theme, Mode };

struct Param {
    std::string_view key;
    Arg type;
    bool optional = false;
};

struct Call {
    framework::App& app;
    framework::Webview& webview;
    framework::Invocation& invocation;
    framework::Responder& responder;
    app::Shell& shell;
};

using Body = void (*)(Call&);

struct Route {
    std::string_view name;
    std::array<Param, 4> params;
    std::size_t param_count;
    Guard guard;
    Body body;  // null: routed, its body comes later
};

// Checks one argument as the command's reader would; the framework's texts name the command and key.
std::optional<std::string> check(const framework::Invocation& inv, const Param& p) {
    const auto it = inv.args.find(p.key);
    if (it == inv.args.end() || it->is_null()) {
        if (p.optional) return std::nullopt;
        return framework::missing_argument_error(inv.command, p.key);
    }
    const nlohmann::json& v = *it;
    auto bad = [&](std::string_view expected) {
        return framework::invalid_argument_error(inv.command, p.key,
                                                 fmt::format("invalid type: {}, expected {}", v.dump(), expected));
    };
    auto one_of = [&](std::initializer_list<std::string_view> names, std::string_view what) -> std::optional<std::string> {
        if (v.is_string())
            for (auto n : names)
                if (v.get<std::string>() == n) return std::nullopt;
        return bad(what);
    };
    auto integer_in = [&](long long lo, unsigned long long hi, std::string_view what) -> std::optional<std::string> {
        if (v.is_number_unsigned()) return v.get<unsigned long long>() <= hi ? std::nullopt : std::optional(bad(what));
        if (v.is_number_integer()) {
            const long long n = v.get<long long>();
            return n >= lo && (n < 0 || static_cast<unsigned long long>(n) <= hi) ? std::nullopt : std::optional(bad(what));
        }
        return bad(what);
    };
    switch (p.type) {
    case Arg::String: return v.is_string() ? std::nullopt : std::optional(bad("a string"));
    case Arg::Bool: return v.is_boolean() ? std::nullopt : std::optional(bad("a boolean"));
    case Arg::F64: return v.is_number() ? std::nullopt : std::optional(bad("f64"));
    case Arg::Object: return v.is_object() ? std::nullopt : std::optional(bad("an object"));
    case Arg::U16: return integer_in(0, 65535, "u16");
    case Arg::I8: return integer_in(-128, 127, "i8");
    case Arg::U64: return integer_in(0, ~0ULL, "u64");
    case Arg::Surface: return one_of({"native-shell", "codex-desktop"}, "one of `native-shell`, `codex-desktop`");
    case Arg::Theme: return one_of({"light", "dark", "system"}, "one of `light`, `dark`, `system`");
    case Arg::Mode: return one_of({"badge", "both", "banner"}, "one of `badge`, `both`, `banner`");
    }
    return std::nullopt;
}

void retry_body(Call& c) {
    retry(c.app);
    c.responder.resolve(nullptr);
}

void core_body(Call& c) { (void)core_commands::route(c.app, c.webview, c.invocation, c.responder); }

void window_body(Call& c) { (void)window_commands::route(c.app, c.webview, c.invocation, c.responder); }

using A = Arg;
constexpr Param p(std::string_view key, Arg type, bool optional = false) { return Param{key, type, optional}; }

// The command table of window "main"; names are compared byte for byte.
const std::array<Route, 37> routes = {{
    {"retry", {}, 0, Guard::None, retry_body},
    {"get_state", {}, 0, Guard::None, core_body},
    {"open_console", {}, 0, Guard::None, core_body},
    {"choose_surface", {p("surface", A::Surface), p("remember", A::Bool, true)}, 2, Guard::None, core_body},
    {"ensure_web_access", {}, 0, Guard::None, core_body},
    {"open_web_browser", {}, 0, Guard::None, core_body},
    {"codex_desktop_installed", {}, 0, Guard::LiveWebWindow, core_body},
    {"open_codex_desktop", {}, 0, Guard::LiveWebWindow, core_body},
    {"startup_diagnostic_report", {p("diagnostic", A::Object)}, 1, Guard::LiveWebWindow, core_body},
    {"window_close", {}, 0, Guard::None, window_body},
    {"window_minimize", {}, 0, Guard::None, window_body},
    {"window_toggle_maximize", {}, 0, Guard::None, window_body},
    {"window_start_dragging", {}, 0, Guard::None, window_body},
    {"window_chrome_state", {}, 0, Guard::None, window_body},
    {"window_visibility_get", {}, 0, Guard::None, nullptr},
    {"window_set_theme", {p("theme", A::Theme)}, 1, Guard::None, nullptr},
    {"window_zoom_get", {}, 0, Guard::None, nullptr},
    {"window_zoom_set", {p("percent", A::U16)}, 1, Guard::None, nullptr},
    {"window_zoom_step", {p("delta", A::I8)}, 1, Guard::None, nullptr},
    {"shortcut_recording_set", {p("active", A::Bool)}, 1, Guard::LiveWebWindow, nullptr},
    {"show_page_menu", {p("x", A::F64), p("y", A::F64)}, 2, Guard::None, nullptr},
    {"sidebar_browser_ensure", {p("tabId", A::String), p("bounds", A::Object), p("url", A::String, true)}, 3,
     Guard::LiveWebWindow, nullptr},
    {"sidebar_browser_navigate", {p("tabId", A::String), p("url", A::String)}, 2, Guard::LiveWebWindow, nullptr},
    {"sidebar_browser_set_bounds", {p("tabId", A::String), p("bounds", A::Object)}, 2, Guard::LiveWebWindow, nullptr},
    {"sidebar_browser_nav_action", {p("tabId", A::String), p("action", A::String)}, 2, Guard::LiveWebWindow, nullptr},
    {"sidebar_browser_close", {p("tabId", A::String)}, 1, Guard::LiveWebWindow, nullptr},
    {"list_system_fonts", {}, 0, Guard::LiveWebWindow, nullptr},
    {"notification_get_state", {}, 0, Guard::LiveWebWindow, nullptr},
    {"notification_request_permission", {}, 0, Guard::LiveWebWindow, nullptr},
    {"notification_set_enabled", {p("enabled", A::Bool)}, 1, Guard::LiveWebWindow, nullptr},
    {"notification_set_mode", {p("mode", A::Mode)}, 1, Guard::LiveWebWindow, nullptr},
    {"notification_set_badge_count", {p("count", A::U64)}, 1, Guard::LiveWebWindow, nullptr},
    {"notification_send", {p("payload", A::Object)}, 1, Guard::LiveWebWindow, nullptr},
    {"notification_open_settings", {}, 0, Guard::LiveWebWindow, nullptr},
    {"download_start",
     {p("id", A::String), p("sessionId", A::String), p("path", A::String), p("suggestedName", A::String, true)}, 4,
     Guard::LiveWebLoginUrl, nullptr},
    {"download_cancel", {p("id", A::String)}, 1, Guard::LiveWebWindow, nullptr},
    {"download_reveal", {p("id", A::String)}, 1, Guard::LiveWebWindow, nullptr},
}};

const Route* find_route(std::string_view name) {
    if (name.size() < 5 || name.size() > 31) return nullptr;
    for (const auto& r : routes)
        if (r.name == name) return &r;
    return nullptr;
}

// The guarded view of the page: the webview's own URL and the calling frame's URL must both pass.
std::expected<std::optional<web_url::Url>, std::string> authorize(app::Shell& shell, const framework::Webview& webview,
                                                                  const framework::InvokeContext& caller) {
    auto shown = webview.url();
    if (!shown) return std::unexpected(std::move(shown.error().message));
    auto view = shell.view.lock();
    for (std::string_view url : {std::string_view(*shown), std::string_view(caller.url)})
        if (auto ok = authorize_web_command(view->page, view->web_login_url, url); !ok) return std::unexpected(ok.error());
    return view->web_login_url;
}

}  // namespace

std::string not_available(std::string_view command) { return fmt::format("{} is not available yet", command); }

std::expected<void, std::string> authorize_web_command(const Page& page, const std::optional<web_url::Url>& login_url,
                                                       std::string_view caller_url) {
    if (!std::holds_alternative<page::Web>(page)) return std::unexpected(std::string(not_web_page));
    const auto caller = web_url::parse(caller_url);
    if (caller && (!caller->encoded_user().empty() || caller->has_password()))
        return std::unexpected(std::string(userinfo_refused));
    if (!login_url) return std::unexpected(std::string(unauthenticated));
    if (caller && navigation::is_same_web_origin(*caller, *login_url) &&
        !navigation::is_preview_media_path(caller->encoded_path()))
        return {};
    return std::unexpected(std::string(other_origin));
}

std::expected<void, std::string> require_live_web_window(app::Shell& shell, const framework::Webview& webview,
                                                         const framework::InvokeContext& caller) {
    if (webview.label() != main_label) return std::unexpected(std::string(not_main_window));
    auto ok = authorize(shell, webview, caller);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return {};
}

std::expected<web_url::Url, std::string> require_live_web_login_url(app::Shell& shell, const framework::Webview& webview,
                                                                    const framework::InvokeContext& caller) {
    if (webview.label() != main_label) return std::unexpected(std::string(downloads_not_main_window));
    auto ok = authorize(shell, webview, caller);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return std::move(**ok);
}

bool dispatch(framework::App& app, framework::Webview& webview, framework::Invocation& invocation,
              framework::Responder& responder) {
    const Route* route = find_route(invocation.command);
    if (!route) return false;
    for (std::size_t i = 0; i < route->param_count; ++i)
        if (auto error = check(invocation, route->params[i])) {
            responder.reject(std::move(*error));
            return true;
        }
    auto& shell = app.state<app::Shell>();
    if (route->guard == Guard::LiveWebWindow) {
        if (auto ok = require_live_web_window(shell, webview, invocation.context); !ok) {
            responder.reject(std::move(ok.error()));
            return true;
        }
    } else if (route->guard == Guard::LiveWebLoginUrl) {
        if (auto ok = require_live_web_login_url(shell, webview, invocation.context); !ok) {
            responder.reject(std::move(ok.error()));
            return true;
        }
    }
    if (!route->body) {
        responder.reject(not_available(invocation.command));
        return true;
    }
    Call call{app, webview, invocation, responder, shell};
    route->body(call);
    return true;
}

}  // namespace velloro::shell::web::dispatcher
