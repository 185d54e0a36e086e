/*
 * Connects named page commands to the sidebar browser manager through a constant table of rows. A
 * row names the handler, its guard and its arguments; the handler parses what needs parsing, calls
 * the manager and settles the call through its responder. Bounds are read by `read_bounds` from
 * the raw argument text, both in the row's check and again in the handlers that use them.
 */
#include "chrome/sidebar_commands.hpp"

#include <fmt/format.h>
#include <velloro/platform/json.hpp>

#include "app/shell.hpp"
#include "chrome/sidebar_webview.hpp"

namespace velloro::shell::chrome::sidebar_commands {
namespace {

namespace table = web::command_table;
namespace json = platform::json;
using sidebar_webview::SidebarBrowserBounds;
using table::Call;
using table::Guard;

// Turns the result of `read_bounds` inside out: the error text for bad bounds, none for good ones.
std::optional<std::string> check_bounds(const framework::Invocation& invocation, std::string_view key) {
    if (auto bounds = read_bounds(invocation, key); !bounds) return std::move(bounds.error());
    return std::nullopt;
}

void answer(Call& call, const std::expected<void, std::string>& result) {
    if (result) call.responder.resolve(nullptr);
    else call.responder.reject(result.error());
}

// The unnamed JSON parameter is the row's `bounds` argument. It goes unused because the strict
// reader works from the invocation's raw text instead.
void ensure(Call& call, std::string tab_id, nlohmann::json, std::optional<std::string> url) {
    auto bounds = read_bounds(call.invocation, "bounds");
    if (!bounds) return call.responder.reject(std::move(bounds.error()));
    // The task can outlive this function and its `call` reference, so it captures its own app,
    // shell and responder and the argument values.
    auto task = [app = call.app, shell = call.shell, responder = call.responder, tab_id = std::move(tab_id),
                 bounds = *bounds, url = std::move(url)] {
        auto result = shell->sidebar->ensure(app, *shell, tab_id, bounds, url);
        if (result) responder.resolve(nullptr);
        else responder.reject(std::move(result.error()));
    };
    // The responder was copied into the task, not moved, so the one in `call` can still reject
    // when the task could not be started.
    if (auto spawned = call.app.spawn_blocking(std::move(task)); !spawned) call.responder.reject(spawned.error().message);
}

void navigate(Call& call, std::string tab_id, std::string url) {
    answer(call, call.shell->sidebar->navigate(call.app, *call.shell, tab_id, url));
}

void set_bounds(Call& call, std::string tab_id, nlohmann::json) {
    auto bounds = read_bounds(call.invocation, "bounds");
    if (!bounds) return call.responder.reject(std::move(bounds.error()));
    answer(call, call.shell->sidebar->set_bounds(call.app, *call.shell, tab_id, *bounds));
}

// The action is parsed before the manager is involved, so an unsupported word is rejected without
// touching the pane.
void nav_action(Call& call, std::string tab_id, std::string action) {
    auto parsed = sidebar_webview::parse_nav_action(action);
    if (!parsed) return call.responder.reject(std::move(parsed.error()));
    answer(call, call.shell->sidebar->nav_action(call.app, tab_id, *parsed));
}

void close(Call& call, std::string tab_id) { answer(call, call.shell->sidebar->close(call.app, tab_id)); }

// The arguments of a row stand in the order of the handler's parameters after `call`; change both
// together.
constexpr table::Route rows[] = {
    table::row<&ensure>("sidebar_browser_ensure", Guard::LiveWebWindow, table::text("tabId"),
                        table::checked("bounds", check_bounds), table::optional_text("url")),
    table::row<&navigate>("sidebar_browser_navigate", Guard::LiveWebWindow, table::text("tabId"), table::text("url")),
    table::row<&set_bounds>("sidebar_browser_set_bounds", Guard::LiveWebWindow, table::text("tabId"),
                            table::checked("bounds", check_bounds)),
    table::row<&nav_action>("sidebar_browser_nav_action", Guard::LiveWebWindow, table::text("tabId"),
                            table::text("action")),
    table::row<&close>("sidebar_browser_close", Guard::LiveWebWindow, table::text("tabId")),
};

}  // namespace

std::expected<SidebarBrowserBounds, std::string> read_bounds(const framework::Invocation& invocation,
                                                             std::string_view key) {
    auto fail = [&](std::string detail) {
        return std::unexpected(framework::invalid_argument_error(invocation.command, key, detail));
    };
    // The strict reader sees what the page sent: a key given twice is an error, not the last one.
    auto args = json::parse(invocation.args_text);
    if (!args) return fail(std::move(args.error()));
    const json::Value* value = args->find(key);
    // An explicit null is reported like an absent argument, not as one of the wrong type.
    if (!value || value->type == json::Type::Null)
        return std::unexpected(framework::missing_argument_error(invocation.command, key));
    // The order of the reads below matters: for bounds sent as an array it decides which element
    // goes to which field.
    json::Record fields(*value, "struct SidebarBrowserBounds");
    SidebarBrowserBounds b;
    b.x = fields.required<double>("x");
    b.y = fields.required<double>("y");
    b.width = fields.required<double>("width");
    b.height = fields.required<double>("height");
    b.visible = fields.required<bool>("visible");
    b.viewport_width = fields.optional<double>("viewportWidth");
    b.viewport_height = fields.optional<double>("viewportHeight");
    // The reads above return plain values, so errors surface only here; `b` must not be used
    // before this check.
    if (auto error = fields.finish()) return fail(std::move(*error));
    return b;
}

// The rows have static storage, so they last as long as the program.
web::command_table::Table routes() { return rows; }

}  // namespace velloro::shell::chrome::sidebar_commands
