/*
 * Runs the extension window from the options on standard input to the position saved at exit. run
 * checks the input, prepares the data folder, builds the application and stays in its event loop.
 * set_up creates the window hidden, places and shows it, starts the pointer poller where
 * click-through is supported, and only then writes "ready" and begins watching standard input,
 * whose end closes the application. Move events update the position slot that save_position writes
 * on exit. One Session ties these together: the slot has a mutex, the flags used across threads
 * are atomic, and the placement state belongs to the main thread.
 */
#include "chrome/extension_window.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <thread>

#include <velloro/framework.hpp>
#include <velloro/platform/error.hpp>
#include <velloro/platform/fd_io.hpp>

#include "app/diagnostics.hpp"
#include "chrome/extension_hit_regions.hpp"
#include "chrome/extension_options.hpp"
#include "web/main_window.hpp"

namespace velloro::shell::chrome::extension_window {
namespace fw = framework;

namespace {

// What the mode shares between its threads and handlers.
struct Session {
    Options options;
    std::mutex position_mutex;
    // Starts as the file's content and changes only when a move counts as the user's. A default
    // placement is never stored here, so without a saved position or a move no file is written.
    std::optional<Position> position;  // the slot saved at exit
    std::atomic<bool> shown{false};
    std::optional<Position> last_seen;  // main thread: where the window was last known to be
    // Main thread: the window manager has put the window in its place; until then its moves are the
    // placement, not the user's.
    bool placed = false;
    // Set once the delayed check has been started, so that a burst of early moves starts only one.
    bool placement_check = false;
    bool setup_done = false;             // main thread
    std::optional<std::string> setup_error;
    // run sets this before it joins the poller. The join must come before the session is
    // destroyed, because destroying a joinable std::thread terminates the program.
    std::atomic<bool> stop_poller{false};
    std::optional<std::thread> poller;
};

// The script reads window.__velloroInvoke once, when it runs, so that function must exist by then.
// The frozen object and the fixed property keep page code from replacing the calls. The regions go
// on unchecked, as the command's handler parses them.
std::string page_object_script(bool click_through) {
    return std::string(R"((() => {
  const invoke = window.__velloroInvoke;
  const api = Object.freeze({
    clickThroughSupported: )") + (click_through ? "true" : "false") + R"(,
    startDragging: function () { return invoke('extension_window_drag', {}); },
    setHitRegions: function (regions) { return invoke('extension_window_hit_regions', { regions: regions }); },
  });
  Object.defineProperty(window, 'velloroWindow', { value: api, writable: false, enumerable: false, configurable: false });
})();
)";
}

// Monitor frames come in logical pixels: a width of 1536 at scale 1.25 becomes 1920. The scale is
// passed on as reported, since the position rules put it through usable_scale themselves.
MonitorArea physical(const fw::Monitor& m) {
    const double s = usable_scale(m.scale_factor);
    auto scaled = [s](int v) { return static_cast<std::int64_t>(std::llround(v * s)); };
    return {scaled(m.frame.position.x), scaled(m.frame.position.y), scaled(m.frame.size.width),
            scaled(m.frame.size.height), m.scale_factor};
}

template <class T> std::expected<T, std::string> checked(std::expected<T, fw::Error> r) {
    if (!r) return std::unexpected(std::move(r.error().message));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// The thread that waits for the caller to close standard input; the bytes themselves mean nothing.
void watch_standard_input(fw::App app) {
    char discard[4096];
    while (true) {
        auto n = platform::fd_io::read_some(STDIN_FILENO, discard, sizeof discard);
        if (!n || *n == 0) break;
    }
    // Asks the event loop to end instead of ending the process here, so that run's exit handler
    // can still save the position.
    app.exit(0);
}

// std::_Exit ends the process without running destructors or the event loop's exit handling, so
// the position file stays as it was.
[[noreturn]] void thread_failed(const char* which, const std::system_error& e) {
    app::diagnostics::report("failed to start the {} thread: {}", which, platform::os_error_text(e.code().value()));
    std::_Exit(101);
}

std::expected<void, std::string> set_up(fw::App& app, Session& s) {
    app.set_activation_policy(fw::ActivationPolicy::Accessory);
    const Options& o = s.options;
    const bool click_through = app.state<HitRegions>().click_through_supported();
    const auto start_url = o.url;
    fw::WindowOptions window{
        .label = std::string(window_label),
        .title = "Velloro Extension",
        .inner_size = {static_cast<int>(o.width), static_cast<int>(o.height)},
        .visible = false,
        .focused = false,
        .decorations = false,
        .resizable = false,
        .minimizable = false,
        .maximizable = false,
        .closable = false,
        .always_on_top = true,
        .skip_pager = true,
        .transparent = true,
    };
    fw::WebviewOptions webview;
    webview.url = std::string(o.url.buffer());
    webview.user_agent = web::main_user_agent();
    webview.transparent = true;
    webview.scripts.push_back({page_object_script(click_through), true});
    webview.on_navigation = [start_url](fw::Webview&, const fw::NavigationRequest& request) {
        // Frames inside the page load what they like; only the page itself is held to its address.
        if (!request.is_main_frame) return fw::NavigationDecision::Allow;
        return navigation_allowed(start_url, request.url) ? fw::NavigationDecision::Allow : fw::NavigationDecision::Deny;
    };
    webview.on_new_window = [](fw::Webview&, const fw::NewWindowRequest&) { return fw::NewWindowResponse::deny(); };
    auto created = checked(app.create_window(std::move(window), std::move(webview)));
    if (!created) return std::unexpected(std::move(created.error()));

    auto monitors = checked(created->available_monitors());
    if (!monitors) return std::unexpected(std::move(monitors.error()));
    auto primary = checked(created->primary_monitor());
    if (!primary) return std::unexpected(std::move(primary.error()));
    std::vector<MonitorArea> areas;
    for (const auto& m : *monitors) areas.push_back(physical(m));
    std::optional<MonitorArea> primary_area;
    if (*primary) primary_area = physical(**primary);
    std::optional<Position> saved;
    {
        std::lock_guard lock(s.position_mutex);
        saved = s.position;
    }
    if (auto at = choose_position(saved, areas, primary_area, o.width, o.height)) {
        // The window is placed in logical pixels while positions are kept in physical ones: x =
        // 1500 at scale 1.25 is set as 1200, and desktop_position multiplies it back to 1500.
        const double scale = usable_scale(created->scale_factor().value_or(1));
        const fw::Position logical{static_cast<int>(std::lround(at->x / scale)), static_cast<int>(std::lround(at->y / scale))};
        if (auto moved = checked(created->set_position(logical)); !moved) return moved;
        // The target is noted before the window is shown, so that on_window_event can tell when
        // the window has arrived there.
        s.last_seen = at;
    } else {
        // Without a monitor there is no target to wait for, so the first move that differs from
        // last_seen already counts as the user's.
        s.placed = true;
    }
    if (auto shown = checked(created->show()); !shown) return shown;
    s.shown = true;

    if (click_through) {
        try {
            // The thread holds the session by reference. That holds because run owns a shared
            // pointer to it and joins this thread before letting go.
            s.poller.emplace([app, &s] { run_click_through_poller(app, s.stop_poller); });
        } catch (const std::system_error& e) {
            thread_failed("click-through", e);
        }
    }
    // Comes after the window is shown and the poller runs, since the caller takes this line as the
    // sign of success. A failed write becomes a setup error, and the position is then not saved.
    if (auto written = platform::fd_io::write_all(STDOUT_FILENO, "ready\n"); !written)
        return std::unexpected(written.error().display());
    try {
        // Detached because it may sit in a blocking read when the mode ends for another reason;
        // joining it could then wait forever.
        std::thread(watch_standard_input, app).detach();
    } catch (const std::system_error& e) {
        thread_failed("standard input", e);
    }
    return {};
}

// Where the window lies on the desktop, in physical pixels, as the display says.
std::optional<Position> desktop_position(const fw::Window& window) {
    // The event's own position can be the one inside the window manager's frame for a moment.
    auto outer = window.outer_position();
    if (!outer) return std::nullopt;
    const double scale = usable_scale(window.scale_factor().value_or(1));
    return Position{static_cast<std::int32_t>(std::lround(outer->x * scale)),
                    static_cast<std::int32_t>(std::lround(outer->y * scale))};
}

// Sorts placement moves from the user's. With a target of (1576, 816), a first move to (0, 0) only
// starts the delayed check, arrival at (1576, 816) sets placed, and a later move to (1500, 800) is
// stored for saving. A position that cannot be read, or a window not known to be mapped, leaves
// everything unchanged.
void on_window_event(const std::shared_ptr<Session>& session, const fw::App& app, fw::Window& window,
                     const fw::WindowEvent& event) {
    Session& s = *session;
    if (event.kind != fw::WindowEvent::Kind::Moved || window.label() != window_label || !s.shown) return;
    if (!window.is_mapped().value_or(false)) return;
    auto at = desktop_position(window);
    if (!at) return;
    if (!s.placed) {
        // While the window manager maps the window, it may pass other places first (the origin, its
        // frame's) on the way to the one it was given.
        if (at == s.last_seen) {
            s.placed = true;
        } else if (!std::exchange(s.placement_check, true)) {
            // A window manager that chose a place of its own: that place counts as placed, not moved.
            std::thread([session, app] {
                // The wait happens on its own thread to keep the event loop running; dispatch then
                // returns to the main thread, where placed and last_seen may be touched. If the
                // window reached its target meanwhile, the check does nothing.
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                (void)app.dispatch([session, app] {
                    if (session->placed) return;
                    session->placed = true;
                    if (auto window = app.window(window_label))
                        if (auto now = desktop_position(*window)) session->last_seen = now;
                });
            }).detach();
        }
        return;
    }
    // A repeated event for the same place is dropped. This also keeps a place chosen by the window
    // manager out of the slot until the window leaves it.
    if (s.last_seen == at) return;
    s.last_seen = at;
    std::lock_guard lock(s.position_mutex);
    s.position = at;
}

void save_position(Session& s) {
    std::optional<Position> position;
    {
        // The slot is copied under the lock and written after it is released, so no thread waits
        // on the disk. A failed write is ignored and does not change how the mode ends.
        std::lock_guard lock(s.position_mutex);
        position = s.position;
    }
    if (position) (void)write_position_file(s.options.position_path, *position);
}

}  // namespace

std::expected<void, std::string> prepare_data_directory(const std::filesystem::path& directory) {
    std::error_code ec;
    // The error code is left unread because the mkdir below fails too when the parent is missing,
    // and its error is the one reported.
    std::filesystem::create_directories(directory.parent_path(), ec);
    if (::mkdir(directory.c_str(), 0700) == 0) return {};
    const int made = errno;
    struct stat st{};
    // lstat does not follow a symbolic link, so a link to a folder fails the directory test below.
    // The errno of mkdir was kept first because this call may overwrite it.
    if (made != EEXIST || ::lstat(directory.c_str(), &st) != 0)
        return std::unexpected(fmt::format("Cannot create the extension web view data directory '{}': {}",
                                           directory.string(), platform::os_error_text(made)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(fmt::format("The extension web view data directory '{}' is not a directory of this user",
                                           directory.string()));
    return {};
}

std::expected<void, std::string> run(std::span<const std::string> args) {
    if (args.size() != 1) return std::unexpected(std::string(usage_text));
    auto line = read_options_line(STDIN_FILENO);
    if (!line) return std::unexpected(std::move(line.error()));
    auto options = parse_options(*line);
    if (!options) return std::unexpected(std::move(options.error()));
    if (auto valid = validate(*options); !valid) return valid;

    auto session = std::make_shared<Session>();
    session->options = std::move(*options);
    session->position = read_position_file(session->options.position_path);
    const auto parent = session->options.position_path.parent_path();
    if (parent.empty()) return std::unexpected(std::string("Extension position path has no parent directory"));
    const auto data_directory = parent / "window-webview";
    if (auto prepared = prepare_data_directory(data_directory); !prepared) return prepared;
    auto hit_regions = std::make_shared<HitRegions>(click_through_supported());

    // A caller that stops reading must not end the mode by a signal: the write of "ready" reports it.
    std::signal(SIGPIPE, SIG_IGN);
    fw::Builder builder;
    builder.manage(hit_regions);
    builder.invoke_handler(handle_command);
    builder.on_window_event([session](fw::App& app, fw::Window& window, const fw::WindowEvent& event) {
        on_window_event(session, app, window, event);
    });
    builder.setup([session](fw::App& app) -> std::expected<void, std::string> {
        if (auto ready = set_up(app, *session); !ready) {
            // The message goes back to the entry, which prints it as the program's one line.
            session->setup_error = std::move(ready.error());
            // The callback still returns success: the message travels in setup_error and is
            // returned by run once the loop has ended.
            app.exit(1);
            return {};
        }
        session->setup_done = true;
        return {};
    });
    fw::Context context;
    context.program_name = "velloro-shell";
    context.application_name = "Velloro";
    context.capabilities.push_back(fw::Capability{"extension-window", {std::string(window_label)}, false,
                                                  {"http://127.0.0.1:*/*"}});
    context.data_directory = data_directory;
    auto application = std::move(builder).build(std::move(context));
    if (!application) return std::unexpected(std::move(application.error().message));
    application->run([session](fw::App&, const fw::RunEvent& event) {
        // Before "ready" the position file stays as it was.
        if (event.kind == fw::RunEvent::Kind::Exit && session->setup_done) save_position(*session);
    });
    // The flag must be set before the join, or the join could wait on a poller that has no reason
    // to end. There is no thread when click-through is unsupported or setup failed earlier.
    session->stop_poller = true;
    if (session->poller) session->poller->join();
    if (session->setup_error) return std::unexpected(std::move(*session->setup_error));
    return {};
}

}  // namespace velloro::shell::chrome::extension_window
