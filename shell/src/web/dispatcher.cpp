// dispatcher.cpp — the joined command table of window "main", argument checks and the guards.
#include "web/dispatcher.hpp"

#include <vector>

#include <fmt/format.h>

#include "app/shell.hpp"
#include "app/text.hpp"
#include "chrome/chrome_commands.hpp"
#include "chrome/sidebar_commands.hpp"
#include "downloads/download_commands.hpp"
#include "notifications/notification_commands.hpp"
#include "web/core_commands.hpp"
#include "web/launch_surface.hpp"
#include "web/main_window.hpp"
#include "web/navigation.hpp"
#include "web/window_commands.hpp"

namespace velloro::shell::web::dispatcher {
namespace {

using command_table::Arg;
using command_table::Guard;
using command_table::Route;

// The joined rows are built on the first call and not changed afterwards, so the Route pointers
// that find_route hands to dispatch stay valid for the rest of the run.
const std::vector<Route>& joined() {
    static const std::vector<Route> rows = [] {
        std::vector<Route> all;
        for (command_table::Table table : {core_commands::routes(), window_commands::routes(),
                                           chrome::chrome_commands::routes(), chrome::sidebar_commands::routes(),
                                           notifications::notification_commands::routes(),
                                           downloads::download_commands::routes()})
            all.insert(all.end(), table.begin(), table.end());
        return all;
    }();
    return rows;
}

const Route* find_route(std::string_view name) {
    // Every name is 5 to 31 bytes long (the dispatcher test holds the table to it).
    if (name.size() < 5 || name.size() > 31) return nullptr;
    // The scan takes the first match, so of two rows with the same name the one from the module
    // listed earlier in joined() wins. The loop variable must stay a reference, since its address
    // is returned.
    for (const auto& r : joined())
        if (r.name == name) return &r;
    return nullptr;
}

// The guarded view of the page: the webview's own URL and the calling frame's URL must both pass.
std::expected<std::optional<web_url::Url>, std::string> authorize(app::Shell& shell, const framework::Webview& webview,
                                                                  const framework::InvokeContext& caller) {
    // The webview's URL is read before the view lock is taken, so that call does not run under the
    // lock.
    auto shown = webview.url();
    if (!shown) return std::unexpected(std::move(shown.error().message));
    auto view = shell.view.lock();
    // Both URLs are judged under one hold of the lock, against the same page and login URL; the
    // first refusal decides the error text.
    for (std::string_view url : {std::string_view(*shown), std::string_view(caller.url)})
        if (auto ok = authorize_web_command(view->page, view->web_login_url, url); !ok) return std::unexpected(ok.error());
    // Copied out while the lock is still held. The optional has a value here, because
    // authorize_web_command refuses when there is no login URL; require_live_web_login_url relies
    // on that.
    return view->web_login_url;
}

}  // namespace

command_table::Table routes() { return joined(); }

namespace {

// An argument value as an error text shows it: its JSON text, cut after 64 characters (a string's
// inside its quotes), so that an outside value never reaches a text whole.
std::string shown(const nlohmann::json& v) {
    constexpr std::size_t max_text = 64;
    // The replace handler matters: with the default one, dump throws on invalid UTF-8, and here
    // the text comes from the page.
    const auto text = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    bool cut = false;
    // A string is cut before it is dumped, so its closing quote survives: 70 plain letters give a
    // quote, 64 letters, a quote and "...". Other values are dumped first and then cut, so a long
    // array loses its closing bracket.
    if (v.is_string()) {
        const auto head = app::text::first_chars(v.get_ref<const std::string&>(), max_text, &cut);
        return text(std::string(head)) + (cut ? "..." : "");
    }
    const std::string whole = text(v);
    const auto head = app::text::first_chars(whole, max_text, &cut);
    return std::string(head) + (cut ? "..." : "");
}

}  // namespace

// Checks one argument as the command's reader would; the framework's texts name the command and key.
std::optional<std::string> check(const framework::Invocation& inv, const command_table::Param& p) {
    const auto it = inv.args.find(p.key);
    // An explicit null counts as a missing argument, so the type checks below see only real
    // values.
    if (it == inv.args.end() || it->is_null()) {
        if (p.optional) return std::nullopt;
        return framework::missing_argument_error(inv.command, p.key);
    }
    const nlohmann::json& v = *it;
    auto bad = [&](std::string_view expected) {
        return framework::invalid_argument_error(inv.command, p.key,
                                                 fmt::format("invalid type: {}, expected {}", shown(v), expected));
    };
    // The unsigned test comes first because is_number_integer is also true for unsigned values.
    // For I8, 200 arrives unsigned and fails against 127, while -128 takes the signed branch and
    // passes. A float such as 3.0 matches neither branch and is refused.
    auto integer_in = [&](long long lo, unsigned long long hi, std::string_view what) -> std::optional<std::string> {
        if (v.is_number_unsigned()) return v.get<unsigned long long>() <= hi ? std::nullopt : std::optional(bad(what));
        if (v.is_number_integer()) {
            const long long n = v.get<long long>();
            // Negative values skip the comparison with hi, since the cast would turn -5 into a
            // huge unsigned number and refuse it for I8.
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
    // The forms the command's own reader takes: the name, or the one-member object naming it.
    case Arg::Surface:
        // Only success or failure of the reader is used; its own error text is dropped in favour
        // of the one built by bad().
        return launcher::surface_from_json(v) ? std::nullopt
                                              : std::optional(bad("one of `native-shell`, `codex-desktop`"));
    case Arg::Checked: return p.check ? p.check(inv, p.key) : std::nullopt;
    }
    return std::nullopt;
}

std::string not_available(std::string_view command) { return fmt::format("{} is not available yet", command); }

// The order of the tests decides which error a caller sees: page kind, then userinfo, then a
// missing login URL, then origin. A URL that does not parse skips the userinfo test but can't pass
// the origin test, so it is still refused.
std::expected<void, std::string> authorize_web_command(const Page& page, const std::optional<web_url::Url>& login_url,
                                                       std::string_view caller_url) {
    if (!std::holds_alternative<page::Web>(page)) return std::unexpected(std::string(not_web_page));
    const auto caller = web_url::parse(caller_url);
    if (caller && (!caller->encoded_user().empty() || caller->has_password()))
        return std::unexpected(std::string(userinfo_refused));
    if (!login_url) return std::unexpected(std::string(unauthenticated));
    // A preview media path is refused even on the right origin, with the same text as a foreign
    // origin.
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
    // The outer dereference relies on authorize returning a filled optional on success.
    return std::move(**ok);
}

// Returns false only for an unknown name, with the responder untouched; in every other case the
// invocation has been rejected here or handed to the row's body. Arguments are checked before the
// guard, so a bad argument is reported first whatever page is shown.
bool dispatch(framework::App& app, framework::Webview& webview, framework::Invocation& invocation,
              framework::Responder& responder) {
    const Route* route = find_route(invocation.command);
    if (!route) return false;
    for (std::size_t i = 0; i < route->param_count; ++i)
        if (auto error = check(invocation, route->params[i])) {
            responder.reject(std::move(*error));
            return true;
        }
    auto shell = app.try_state<app::Shell>();
    if (!shell) {
        responder.reject("the desktop shell state is not registered");
        return true;
    }
    // Stays empty unless the row's guard is LiveWebLoginUrl, so a body that reads the login URL
    // from its call needs that guard in its row.
    std::optional<web_url::Url> login_url;
    if (route->guard == Guard::LiveWebWindow) {
        if (auto ok = require_live_web_window(*shell, webview, invocation.context); !ok) {
            responder.reject(std::move(ok.error()));
            return true;
        }
    } else if (route->guard == Guard::LiveWebLoginUrl) {
        auto ok = require_live_web_login_url(*shell, webview, invocation.context);
        if (!ok) {
            responder.reject(std::move(ok.error()));
            return true;
        }
        login_url = std::move(*ok);
    }
    // Tested after the guard, so a caller the guard refuses gets the guard's error instead of this
    // one.
    if (!route->body) {
        responder.reject(not_available(invocation.command));
        return true;
    }
    // The view lock is no longer held here, so the login URL is a snapshot from the time of the
    // guard. The call object is local: a body that goes on working after it returns must take what
    // it needs out of it.
    command_table::Call call{*route, app, webview, invocation, responder, std::move(shell), std::move(login_url)};
    route->body(call);
    return true;
}

}  // namespace velloro::shell::web::dispatcher
