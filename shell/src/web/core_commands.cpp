/*
 * Answers page commands about the Web service, the choice of surface, the system browser and the
 * startup log. A row of the table at the end unpacks the call into an Env and a Reply; the body
 * then hands slow work to launcher_action or the blocking pool and answers through the Reply from
 * a callback. Access to the login URL is decided by may_receive_login_url against the page state
 * at answer time, not at call time. The view lock is held for short reads and changes, and
 * released before a page load or a service start.
 */
#include "web/core_commands.hpp"

#include <cerrno>

#include <fmt/format.h>
#include <velloro/version.hpp>

#include "app/diagnostics.hpp"
#include "app/shell.hpp"
#include "chrome/visibility.hpp"
#include "web/dispatcher.hpp"
#include "web/main_window.hpp"
#include "web/navigation.hpp"
#include "web/page_flow.hpp"

namespace velloro::shell::web::core_commands {
namespace {

namespace desktop_launch = platform::desktop::desktop_launch;

constexpr std::string_view not_onboarding_text = "Launch surface can only be chosen on the onboarding page";

// The unexpected converts to an expected of whatever value type, so the same helper serves command
// answers and launcher operations.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string login_text(const web_service::WebReady& ready) { return std::string(ready.login_url.buffer()); }

// The login URL goes only to callers that may have it, decided against the page state of now.
WebAccessInfo access_info(const Env& env, const web_service::WebReady& ready) {
    // display_url goes to every caller; the login URL is added only after the check. The temporary
    // lock on the view lasts until the end of the if condition, so the text is built without it.
    WebAccessInfo info{ready.display_url(), std::nullopt};
    if (may_receive_login_url(env.caller, *env.shell->view.lock())) info.web_login_url = login_text(ready);
    return info;
}

// The answer of get_state once the installed state is known: on the blocking pool, or inline and without
// the readiness record when the pool is gone.
void finish_state(const Env& env, bool installed, const Reply& reply, bool read_record) {
    std::optional<web_service::WebReady> live;
    if (read_record) {
        // The read takes a probe timeout and so may wait. It is done before the view is locked
        // below, which keeps the page flow from waiting on it. A failed read is treated as no live
        // service, not as an error of the command.
        auto r = web_service::WebReady::read_live(env.shell->launcher->data_dir(), env.web_timing.probe_timeout);
        if (r) live = std::move(*r);
    }
    PageState state;
    state.codex_desktop_installed = installed;
    state.locale = env.shell->locale;
    state.version = std::string(velloro::version);
    bool token_allowed = false;
    {
        auto view = env.shell->view.lock();
        // Outside the loading page, status and message keep the values PageState starts with.
        if (const auto* loading = std::get_if<page::Loading>(&view->page)) {
            state.status = loading->status;
            state.message = loading->message;
        }
        // Decided under the same lock as the status, so both describe one moment of the page
        // state.
        token_allowed = may_receive_login_url(env.caller, *view);
    }
    if (live) {
        state.web_running = true;
        state.web_url = live->display_url();
        if (token_allowed) state.web_login_url = login_text(*live);
    }
    reply(state.to_json());
}

// Calls `on_drop` when the last copy goes without `mark` having been called: the pool dropped the task.
class DropWatch {
public:
    // The shared_ptr's deleter does the watching: it runs once, when the last copy goes, and calls
    // on_drop if the mark is still unset. Copies share one State, so marking through one of them
    // silences them all. A task that captures a copy therefore gets its caller an answer even when
    // the pool discards it unrun.
    explicit DropWatch(std::function<void()> on_drop)
        : state_(std::shared_ptr<State>(new State{false}, [on_drop = std::move(on_drop)](State* s) {
              if (!s->marked) on_drop();
              delete s;
          })) {}
    // Const, because a task lambda that is not mutable holds its copy as const; the flag it sets
    // lives in the shared State.
    void mark() const { state_->marked = true; }

private:
    struct State {
        bool marked;
    };
    std::shared_ptr<State> state_;
};

// Success has no value to hand over, so the page receives JSON null; a failure passes on its text.
void reply_null(const Reply& reply, std::expected<void, std::string> result) {
    if (!result) return reply(fail(std::move(result.error())));
    reply(nlohmann::ordered_json(nullptr));
}

// Starts the Web service unless it is live and hands the live one to `then`; a failure is the answer.
void when_web_ready(const Env& env, const Reply& reply, std::function<void(const web_service::WebReady&)> then) {
    // Copied out of env, so the operation carries its own timing and needs nothing from the
    // caller's stack.
    const auto timing = env.web_timing;
    launcher_action<web_service::WebReady>(
        env.runtime, env.shell->launcher,
        [timing](launcher::Launcher& l) { return web_service::ensure_web_ready(l, timing); },
        [reply, then = std::move(then)](std::expected<web_service::WebReady, std::string> ready) {
            // A failure ends the command here and `then` is not called, so `then` must reply
            // itself on each of its own paths.
            if (!ready) return reply(fail(std::move(ready.error())));
            then(*ready);
        });
}

}  // namespace

Caller caller_of(const framework::Webview& webview, std::string_view frame_url) {
    // A webview that cannot tell its URL is not refused here. The error is kept in the Caller, and
    // may_receive_login_url deals with it.
    auto url = webview.url();
    return Caller{webview.label(),
                  url ? std::expected<std::string, std::string>(std::move(*url))
                      : std::unexpected(std::move(url.error().message)),
                  std::string(frame_url)};
}

// The checks run from narrow to wide. Another window than "main" is refused at once. A frame on
// the app's own origin is accepted without looking at the webview's URL. For other frames both the
// webview's URL and the frame's must pass against the current page and login URL, so a main page
// that passes does not carry a foreign frame with it. The caller passes in a locked view; this
// function takes no lock.
bool may_receive_login_url(const Caller& caller, const View& view) {
    if (caller.webview_label != main_label) return false;
    if (const auto frame = web_url::parse(caller.frame_url); frame && navigation::is_app_origin(*frame)) return true;
    // Without a known top-level URL there is nothing to compare, so the answer is no.
    if (!caller.webview_url) return false;
    for (std::string_view url : {std::string_view(*caller.webview_url), std::string_view(caller.frame_url)})
        if (!dispatcher::authorize_web_command(view.page, view.web_login_url, url)) return false;
    return true;
}

// Wraps the application handle in two plain functions, so the command bodies depend on Runtime and
// not on the framework. Each closure holds its own copy of the handle and can outlive this call.
// Framework errors are cut down to their message.
Runtime runtime_of(const framework::App& app) {
    auto as_text = [](std::expected<void, framework::Error> r) -> std::expected<void, std::string> {
        if (!r) return std::unexpected(std::move(r.error().message));
        return {};
    };
    return Runtime{
        [app, as_text](std::function<void()> task) { return as_text(app.spawn_blocking(std::move(task))); },
        [app, as_text](std::function<void()> task) { return as_text(app.dispatch(std::move(task))); },
    };
}

// Keys come out in the order they are set, as ordered_json keeps insertion order. An unset
// optional leaves its key out instead of writing null, so a page must test for presence.
nlohmann::ordered_json PageState::to_json() const {
    nlohmann::ordered_json j;
    j["codexDesktopInstalled"] = codex_desktop_installed;
    j["locale"] = locale;
    j["version"] = version;
    j["platform"] = platform;
    j["status"] = std::string(to_string(status));
    if (message) j["message"] = *message;
    j["webRunning"] = web_running;
    if (web_url) j["webUrl"] = *web_url;
    if (web_login_url) j["webLoginUrl"] = *web_login_url;
    return j;
}

nlohmann::ordered_json WebAccessInfo::to_json() const {
    nlohmann::ordered_json j;
    j["webUrl"] = web_url;
    if (web_login_url) j["webLoginUrl"] = *web_login_url;
    return j;
}

// Works in two stages: find out whether the desktop app is installed, then let finish_state build
// the answer. Only the onboarding page pays for the first stage; on other pages the answer says
// false without the launcher being asked.
void get_state(Env env, Reply reply) {
    const bool onboarding = std::holds_alternative<page::Onboarding>(env.shell->view.lock()->page);
    auto next = [env, reply](bool installed) {
        auto spawned = env.runtime.spawn_blocking([env, reply, installed] { finish_state(env, installed, reply, true); });
        // With no pool the answer is built on this thread, and passing false skips the probe that
        // could block it.
        if (!spawned) finish_state(env, installed, reply, false);
    };
    if (!onboarding) return next(false);
    launcher_action<bool>(
        env.runtime, env.shell->launcher, [](launcher::Launcher& l) { return l.codex_installed(); },
        [next](std::expected<bool, std::string> installed) { next(installed.value_or(false)); });
}

// Stores the choice, launches the desktop app if that was chosen, then posts `chosen` to apply the
// result to the window. The page check here rejects early; the page can still change while the
// operation runs, so apply_chosen_surface checks again.
void choose_surface(Env env, launcher::Surface surface, bool remember, SurfaceChosen chosen, Reply reply) {
    if (!std::holds_alternative<page::Onboarding>(env.shell->view.lock()->page))
        return reply(fail(std::string(not_onboarding_text)));
    const std::string completed = remember ? "true" : "false";
    const auto timing = env.launch_timing;
    Operation<void> op = [surface, completed, timing](launcher::Launcher& l) -> std::expected<void, std::string> {
        const std::vector<std::string> set = {"launch-prefs", "set", "--surface", std::string(to_string(surface)),
                                              "--onboarding-completed", completed};
        // The native shell needs no launch: storing the preference is the whole operation.
        if (surface == launcher::Surface::NativeShell) return l.run(set);
        // Installation is checked before anything is stored, so a missing app leaves the
        // preferences as they were. A launch that fails later does not undo the stored choice.
        auto installed = l.codex_installed();
        if (!installed) return fail(std::move(installed.error()));
        if (!*installed) return fail(std::string(launcher::not_installed_text));
        if (auto stored = l.run(set); !stored) return stored;
        return l.launch_codex_desktop(timing);
    };
    launcher_action<void>(env.runtime, env.shell->launcher, std::move(op),
                          [env, surface, chosen, reply](std::expected<void, std::string> result) {
                              if (!result) return reply(fail(std::move(result.error())));
                              // The reply below follows once the task is posted, not once it has
                              // run, so null does not mean that the window has already changed.
                              auto posted = env.runtime.dispatch([chosen, surface] { chosen(surface); });
                              if (!posted) return reply(fail(std::move(posted.error())));
                              reply(nlohmann::ordered_json(nullptr));
                          });
}

void open_console(Env env, Reply reply) {
    launcher_action<void>(
        env.runtime, env.shell->launcher, [](launcher::Launcher& l) { return l.run({"console"}); },
        [reply](std::expected<void, std::string> result) { reply_null(reply, std::move(result)); });
}

// The answer is built after the service is up, so the login URL is granted or withheld by the page
// the window shows then.
void ensure_web_access(Env env, Reply reply) {
    when_web_ready(env, reply, [env, reply](const web_service::WebReady& ready) {
        reply(access_info(env, ready).to_json());
    });
}

void open_web_browser(Env env, Reply reply) {
    when_web_ready(env, reply, [env, reply](const web_service::WebReady& ready) {
        const WebAccessInfo info = access_info(env, ready);
        const std::string login = login_text(ready);
        // Covers a task that the pool accepts and later drops without running it; nothing else
        // would answer the page in that case.
        DropWatch watch([reply] { reply(fail("Browser open task failed: the task was cancelled")); });
        auto spawned = env.runtime.spawn_blocking([opener = env.url_opener, reply, info, login, watch] {
            // Marked first: from here the task replies on both of its paths, and the watch must
            // not add a second answer.
            watch.mark();
            auto opened = desktop_launch::open_external_url_with(opener, login);
            if (!opened)
                return reply(fail(fmt::format("Could not open the system browser: {}", opened.error().display())));
            reply(info.to_json());
        });
        if (!spawned) {
            // The task's copy may be gone already, but the local one keeps the State alive up to
            // this point. Without the mark its end would send the cancelled text after the reply
            // below.
            watch.mark();
            reply(fail(fmt::format("Browser open task failed: {}", spawned.error())));
        }
    });
}

void codex_desktop_installed(Env env, Reply reply) {
    launcher_action<bool>(
        env.runtime, env.shell->launcher, [](launcher::Launcher& l) { return l.codex_installed(); },
        [reply](std::expected<bool, std::string> installed) {
            // A failed check is reported, so the page can tell "not installed" from "could not
            // find out".
            if (!installed) return reply(fail(std::move(installed.error())));
            nlohmann::ordered_json answer = false;
            if (installed.value_or(false)) answer = true;
            reply(std::move(answer));
        });
}

void open_codex_desktop(Env env, Reply reply) {
    const auto timing = env.launch_timing;
    launcher_action<void>(
        env.runtime, env.shell->launcher, [timing](launcher::Launcher& l) { return l.open_codex(timing); },
        [reply](std::expected<void, std::string> result) { reply_null(reply, std::move(result)); });
}

// Writes the log on the blocking pool, with the same watch as open_web_browser: a refused,
// dropped, failed or finished task each leads to one reply.
void startup_diagnostic_report(Env env, app::startup_log::Diagnostic diagnostic, Reply reply) {
    DropWatch watch([reply] { reply(fail("Desktop startup log task failed")); });
    auto spawned = env.runtime.spawn_blocking(
        [data_dir = env.shell->launcher->data_dir(), diagnostic = std::move(diagnostic), reply, watch]() mutable {
            watch.mark();
            auto written = app::startup_log::record(data_dir, std::move(diagnostic));
            if (!written) {
                // The page and the diagnostics line get the same text, with the error reduced to
                // its kind. A missing directory, for example, reports ENOENT and ends in
                // "NotFound".
                const std::string text = "Desktop startup log write failed: " + io_error_kind(written.error());
                app::diagnostics::write_line(text + "\n");
                return reply(fail(text));
            }
            reply(nlohmann::ordered_json(nullptr));
        });
    if (!spawned) {
        watch.mark();
        reply(fail("Desktop startup log task failed"));
    }
}

// Runs as the posted end of choose_surface. It does nothing when the program is quitting or the
// page has left onboarding, so a second choice still under way cannot act on a window that the
// first one moved to Idle.
void apply_chosen_surface(const framework::App& app, launcher::Surface surface) {
    auto& shell = app.state<app::Shell>();
    if (shell.launcher->quitting()) return;
    {
        auto view = shell.view.lock();
        if (!std::holds_alternative<page::Onboarding>(view->page)) return;
        // Idle is set before the window is blanked, and web_event ignores events in that state, so
        // the watch does not load the Web UI into the hidden window.
        if (surface == launcher::Surface::CodexDesktop) view->page = page::Idle{};
        else view->recovery.clear();
    }
    if (surface == launcher::Surface::CodexDesktop) {
        if (auto webview = app.webview(main_label)) (void)webview->load_url("about:blank");
        (void)chrome::set_visible(app, false);
        return;
    }
    begin_web(app, true);
}

namespace {

namespace table = command_table;
using table::Guard;

// Copies what the body needs out of the call, because callbacks may run after the Call is gone.
// The frame URL comes from this invocation, the webview's own URL from the webview.
Env env_of(const table::Call& call) {
    return Env{call.shell, runtime_of(call.app), caller_of(call.webview, call.invocation.context.url)};
}

// Captures a copy of the responder, so the reply can be sent after the command function has
// returned. resolve_ordered takes the ordered JSON as built by to_json.
Reply reply_of(const table::Call& call) {
    return [responder = call.responder](Answer answer) {
        if (answer) responder.resolve_ordered(*answer);
        else responder.reject(std::move(answer.error()));
    };
}

// The commands whose whole work is one body of this module.
template <void (*Body)(Env, Reply)> void plain(table::Call& call) { Body(env_of(call), reply_of(call)); }

// The answer is null whether or not retry did something: outside the error page it returns without
// a restart.
void retry_command(table::Call& call) {
    retry(call.app);
    call.responder.resolve(nullptr);
}

void choose_surface_command(table::Call& call, const nlohmann::json& surface, std::optional<bool> remember) {
    // The dispatcher has checked the JSON's shape; this second read yields the typed surface. An
    // absent or null "remember" becomes false, which stores "--onboarding-completed false".
    auto chosen = launcher::surface_from_json(surface);
    if (!chosen) return call.responder.reject(framework::invalid_argument_error(call.route.name, "surface", chosen.error()));
    choose_surface(env_of(call), *chosen, remember.value_or(false),
                   [app = call.app](launcher::Surface s) { apply_chosen_surface(app, s); }, reply_of(call));
}

void startup_diagnostic_command(table::Call& call, const nlohmann::json& raw) {
    // The value is written to text and parsed again because from_json takes the platform library's
    // JSON type, not nlohmann's. A parse error and a from_json error end in the same rejection.
    auto parsed = platform::json::parse(raw.dump());
    std::expected<app::startup_log::Diagnostic, std::string> diagnostic =
        parsed ? app::startup_log::Diagnostic::from_json(*parsed) : std::unexpected(parsed.error());
    if (!diagnostic)
        return call.responder.reject(framework::invalid_argument_error(call.route.name, "diagnostic", diagnostic.error()));
    startup_diagnostic_report(env_of(call), std::move(*diagnostic), reply_of(call));
}

// Parameters stand in the order in which the body takes them, since values are passed on by
// position. The rows with Guard::None can be called from the embedded pages too; for these, checks
// on the page state sit in the bodies.
constexpr table::Route rows[] = {
    table::row<&retry_command>("retry", Guard::None),
    table::row<&plain<get_state>>("get_state", Guard::None),
    table::row<&plain<open_console>>("open_console", Guard::None),
    table::row<&choose_surface_command>("choose_surface", Guard::None, table::surface("surface"),
                                        table::optional_flag("remember")),
    table::row<&plain<ensure_web_access>>("ensure_web_access", Guard::None),
    table::row<&plain<open_web_browser>>("open_web_browser", Guard::None),
    table::row<&plain<codex_desktop_installed>>("codex_desktop_installed", Guard::LiveWebWindow),
    table::row<&plain<open_codex_desktop>>("open_codex_desktop", Guard::LiveWebWindow),
    table::row<&startup_diagnostic_command>("startup_diagnostic_report", Guard::LiveWebWindow,
                                            table::object("diagnostic")),
};

}  // namespace

// The table is a span over the constexpr array, which has static storage, so it stays valid after
// the return.
command_table::Table routes() { return rows; }

// Turns an errno into a fixed name for messages. An error without an OS code gives "Other", a code
// not listed gives "Uncategorized"; EIO, for example, takes the default branch.
std::string io_error_kind(const platform::IoError& error) {
    const auto code = error.raw_os_error();
    if (!code) return "Other";
    switch (*code) {
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ENOENT: return "NotFound";
        case EEXIST: return "AlreadyExists";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case EROFS: return "ReadOnlyFilesystem";
        case ENOSPC: return "StorageFull";
        case EDQUOT: return "QuotaExceeded";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        // EWOULDBLOCK has the same value on macOS, so a case of its own would be a duplicate and
        // not compile.
        case EAGAIN: return "WouldBlock";
        case ETIMEDOUT: return "TimedOut";
        default: return "Uncategorized";
    }
}

}  // namespace velloro::shell::web::core_commands
