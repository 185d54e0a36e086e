// core_commands.hpp — the page commands that drive the launch flow of window "main": the state the
// embedded pages poll, the choice of a launch surface, the console, access to the Web UI and the official
// app, and the Web UI's start-up diagnostics. Every body runs off the main thread: blocking work goes to
// the blocking pool, and the answer arrives through `Reply` from whichever thread finished it.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <velloro/framework/app.hpp>
#include <velloro/framework/invoke.hpp>
#include <velloro/platform/desktop/desktop_launch.hpp>

#include "app/startup_log.hpp"
#include "web/command_table.hpp"
#include "web/launch_surface.hpp"
#include "web/launcher.hpp"
#include "web/view.hpp"
#include "web/web_service.hpp"

namespace velloro::shell::app {
struct Shell;
}

namespace velloro::shell::web::core_commands {

using Answer = std::expected<nlohmann::ordered_json, std::string>;

// The caller of a command: its webview's label and current URL (or the error of reading it), and the
// URL of the frame that called.
struct Caller {
    std::string webview_label;
    std::expected<std::string, std::string> webview_url;
    std::string frame_url;
};
Caller caller_of(const framework::Webview& webview, std::string_view frame_url);

// Whether the caller may be handed the login URL with its token: a frame of the application origin in
// window "main", or the live Web UI as the dispatcher's guard admits it (shown and calling URL alike).
bool may_receive_login_url(const Caller& caller, const View& view);
using Reply = std::function<void(Answer)>;

// Where bodies run their work; both fail once the application has begun to exit.
struct Runtime {
    std::function<std::expected<void, std::string>(std::function<void()>)> spawn_blocking;
    std::function<std::expected<void, std::string>(std::function<void()>)> dispatch;  // to the main thread
};
Runtime runtime_of(const framework::App& app);

// Answer of get_state. The two URLs only while a live Web service is known; the login URL (it carries
// the token) only for callers that may have it.
struct PageState {
    bool codex_desktop_installed = false;
    std::string locale;
    std::string version;
    std::string platform = "macos";
    Status status = Status::Starting;
    std::optional<std::string> message;
    bool web_running = false;
    std::optional<std::string> web_url;
    std::optional<std::string> web_login_url;
    nlohmann::ordered_json to_json() const;
};

// Answer of ensure_web_access and open_web_browser.
struct WebAccessInfo {
    std::string web_url;
    std::optional<std::string> web_login_url;
    nlohmann::ordered_json to_json() const;
};

// What one invocation's body works with. Bodies of guarded commands run after the dispatcher's guard.
struct Env {
    std::shared_ptr<app::Shell> shell;
    Runtime runtime;
    Caller caller;
    std::string url_opener = std::string(platform::desktop::desktop_launch::url_opener);
    web_service::WatchTiming web_timing{};
    launcher::LaunchTiming launch_timing{};
};

template <class T> using Operation = std::function<std::expected<T, std::string>(launcher::Launcher&)>;
template <class T> using Done = std::function<void(std::expected<T, std::string>)>;

namespace detail {
// Delivers a result once; a task dropped by the pool without running delivers the task failure.
template <class T> class Once {
public:
    explicit Once(Done<T> done) : done_(std::move(done)) {}
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;
    ~Once() {
        if (done_) deliver(std::unexpected(std::string("Velloro launcher task failed: the task was cancelled")));
    }
    void deliver(std::expected<T, std::string> result) {
        if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
    }

private:
    Done<T> done_;
};
}  // namespace detail

// Runs one launcher operation on the blocking pool and hands its result to `done` there. A task that
// cannot run or ends abnormally gives "Velloro launcher task failed: {}".
template <class T>
void launcher_action(const Runtime& runtime, std::shared_ptr<launcher::Launcher> launcher, Operation<T> op,
                     Done<T> done) {
    auto once = std::make_shared<detail::Once<T>>(std::move(done));
    auto spawned = runtime.spawn_blocking([once, launcher = std::move(launcher), op = std::move(op)] {
        try {
            once->deliver(op(*launcher));
        } catch (const std::exception& e) {
            once->deliver(std::unexpected("Velloro launcher task failed: " + std::string(e.what())));
        }
    });
    if (!spawned) once->deliver(std::unexpected("Velloro launcher task failed: " + spawned.error()));
}

// The main-thread step after a surface was chosen; nothing when the page left onboarding meanwhile.
using SurfaceChosen = std::function<void(launcher::Surface)>;

void get_state(Env env, Reply reply);
void choose_surface(Env env, launcher::Surface surface, bool remember, SurfaceChosen chosen, Reply reply);
void open_console(Env env, Reply reply);
void ensure_web_access(Env env, Reply reply);
void open_web_browser(Env env, Reply reply);
void codex_desktop_installed(Env env, Reply reply);
void open_codex_desktop(Env env, Reply reply);
void startup_diagnostic_report(Env env, app::startup_log::Diagnostic diagnostic, Reply reply);

// The main-thread step of choose_surface in window "main".
void apply_chosen_surface(const framework::App& app, launcher::Surface surface);

// The rows of this module's commands, "retry" among them.
command_table::Table routes();

// "PermissionDenied", "NotFound", ...: the kind of an I/O error, as the startup-log failure names it.
std::string io_error_kind(const platform::IoError& error);

}  // namespace velloro::shell::web::core_commands
