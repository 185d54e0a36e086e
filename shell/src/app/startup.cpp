/*
 * Carries the program from raw arguments to the exit status of the event loop. run settles the
 * extension window, descriptors, options and data directory first and then asks the
 * single-instance gate; a later start ends there with status 0, while the primary goes on to
 * run_primary. That function loads saved settings, registers the Shell and the handlers, builds
 * the context on a separate thread and enters the loop. Activations from later starts are read on
 * a detached thread, which posts them to the main thread.
 */
#include "app/startup.hpp"

#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <velloro/platform/error.hpp>
#include <velloro/platform/process.hpp>
#include <velloro/shell/web_assets.hpp>

#include "app/diagnostics.hpp"
#include "app/events.hpp"
#include "app/open_url.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "app/system_locale.hpp"
#include "app/termination.hpp"
#include "chrome/extension_window.hpp"
#include "drop/drop_staging.hpp"
#include "web/dispatcher.hpp"
#include "web/main_window.hpp"
#include "web/navigation_policy.hpp"

namespace velloro::shell::app {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// The window, its web processes and their sockets take a few dozen descriptors; with fewer free, the
// toolkit aborts deep inside without a word. Say so at once instead.
constexpr std::uintmax_t min_free_descriptors = 64;

// Refuses only on a proven shortage; a limit that is unlimited or cannot be read passes. With a
// limit of 256 and 200 in use, 264 would be needed and the start is refused; with 192 in use it
// just passes.
std::expected<void, std::string> check_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    std::uintmax_t used = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++used;
    // Where /proc/self/fd cannot be listed the count is unknown, so the check lets the start go
    // on.
    if (ec) return {};
    if (used > 0) --used;  // the listing's own descriptor
    if (limit.rlim_cur >= used + min_free_descriptors) return {};
    return std::unexpected(fmt::format("Not enough file descriptors: the limit is {} with {} in use, and the desktop "
                                       "program needs {} free (raise it with `ulimit -n`)",
                                       limit.rlim_cur, used, min_free_descriptors));
}

// Runs `build` on a thread with an 8 MiB stack and waits for it. A thread that cannot start, or a
// construction that fails inside it, ends the process with status 101.
framework::Context build_context_on_large_stack(const Options& options) {
    // Lives in this frame and is shared with the thread by pointer. The join below keeps the frame
    // alive until the thread has finished, and makes its writes visible here without a lock.
    struct Job {
        const Options* options;
        std::optional<framework::Context> context;
        std::string failure;
    } job{&options, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    const int started = ::pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            // An exception leaving a thread's start function would terminate the process without
            // the message; caught here, its text travels back through the job.
            try {
                j->context = make_context(*j->options);
            } catch (const std::exception& e) {
                j->failure = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        // pthread_create returns the error number instead of setting errno, so the result itself
        // is turned into text.
        diagnostics::report("failed to spawn the application context thread: {}", platform::os_error_text(started));
        // _Exit runs no destructors and no exit handlers, so nothing the caller has built is torn
        // down.
        std::_Exit(101);
    }
    ::pthread_join(thread, nullptr);
    if (!job.context) {
        diagnostics::report("failed to build the application context: {}", job.failure);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

// The thread "instance-activations": moves the activations of later starts to the main thread.
std::expected<void, std::string> start_activation_forwarding(channel::Receiver<instance::Activation> activations,
                                                             framework::App app) {
    // std::thread reports a failed start by throwing; the catch turns that into the error text
    // run_primary returns. The detached thread ends when receive yields nothing more or a post
    // fails.
    try {
        std::thread([activations = std::move(activations), app]() mutable {
            name_this_thread("instance-activations");
            while (auto activation = activations.receive()) {
                // A tray start asks for no window, so it wakes nobody on the main thread. The same
                // case in the switch below merely completes the enumeration.
                if (activation->kind == instance::Activation::Kind::Tray) continue;
                // The closure runs later on the main thread, when this loop may already hold the
                // next activation, so it owns its copy of the handle and the moved activation.
                auto posted = app.dispatch([app, activation = std::move(*activation)] {
                    switch (activation.kind) {
                        case instance::Activation::Kind::Onboarding: web::relaunch_onboarding(app); break;
                        case instance::Activation::Kind::Show: web::show_main(app, std::nullopt); break;
                        case instance::Activation::Kind::Route: web::show_main(app, activation.route); break;
                        case instance::Activation::Kind::Tray: break;
                    }
                });
                if (!posted) {
                    diagnostics::report("could not deliver a desktop window activation");
                    return;
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(platform::os_error_text(e.code().value()));
    }
    return {};
}

}  // namespace

// Exactly one argument qualifies: a URL followed by any other argument is left to the option
// parser, as is anything beginning with "-".
bool is_opened_link(const std::vector<std::string>& args) {
    return args.size() == 1 && !args.front().starts_with('-') && web::web_url::parse(args.front()).has_value();
}

framework::Context make_context(const Options& options) {
    framework::Context context;
    context.program_name = "velloro-shell";
    context.application_name = "Velloro";
    for (const auto& asset : web_assets::all()) {
        // Asset keys carry no leading slash, so "/loading.html" is stored as "loading.html".
        std::string_view key = asset.path;
        while (key.starts_with('/')) key.remove_prefix(1);
        context.assets.emplace(std::string(key), framework::Asset{asset.bytes, std::string(asset.content_type)});
    }
    context.content_security_policy = std::string(web_assets::content_security_policy());
    // Window "main" answers the application origin, and loopback pages on any port: every host a live
    // Web service may be reached at, ::1 included.
    context.capabilities.push_back(framework::Capability{"velloro-shell",
                                                         {std::string(web::main_label)},
                                                         true,
                                                         {"http://127.0.0.1:*/*", "http://localhost:*/*", "http://[::1]:*/*"}});
    context.data_directory = options.data_dir / "webview";
    return context;
}

std::expected<int, std::string> run_primary(const Options& options, instance::Primary primary,
                                            std::optional<std::string> opened_link) {
    // The launcher is given this program's own path, so a path that cannot be found ends the start
    // before any state is loaded.
    auto exe = platform::current_executable();
    if (!exe) return std::unexpected(exe.error().display());

    auto launcher = std::make_shared<web::launcher::Launcher>(*exe, options.data_dir, options.data_dir_explicit);
    const auto& data_dir = launcher->data_dir();
    auto zoom = chrome::zoom::ZoomController::load(data_dir);
    auto notification_controller = notifications::NotificationController::load(data_dir);

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string boot_id = make_boot_id(static_cast<std::uint32_t>(::getpid()),
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());

    // Read before the controller is moved away on the next line. The last-saved value thus starts
    // equal to what was loaded; the notification record below follows the same pattern.
    const auto loaded_percent = zoom.percent;
    auto shared_zoom = std::make_shared<Locked<chrome::zoom::ZoomController>>(std::move(zoom));
    auto last_saved_zoom = std::make_shared<Locked<std::optional<std::uint16_t>>>(loaded_percent);
    const auto loaded_record = notification_controller.record();
    auto shared_notifications = std::make_shared<Locked<notifications::NotificationController>>(
        std::move(notification_controller));
    auto last_saved_notifications =
        std::make_shared<Locked<std::optional<notifications::NotificationRecord>>>(loaded_record);

    auto staging = drop::DropStagingDir::create();
    std::optional<std::string> staging_path;
    // Shell promises that c_str() gives the whole path, which an embedded NUL would cut short, so
    // such a path is left out. A staging directory that could not be created also leaves the field
    // empty, and the start goes on.
    if (staging && staging->path().native().find('\0') == std::string::npos) staging_path = staging->path().native();

    std::string locale = preferred_locale();
    // The sending end goes into the Shell, the receiving end through the setup inputs to the watch
    // thread.
    auto [web_start, web_start_requests] = channel::make<web::web_service::WebStart>();

    framework::Builder builder;
    builder.dialogs().on_web_content_terminated(web::handle_web_content_process_terminate);
    // Only the instance member is moved out here; primary.activations stays usable and is moved to
    // the forwarding thread further down.
    builder.manage(std::make_shared<instance::PrimaryInstance>(std::move(primary.instance)));

    auto window_state = chrome::window_state::Store::load(data_dir);
    // The braces build the Shell in place. make_shared with a finished Shell would have to move
    // it, which its std::mutex member forbids. The initialisers must keep the declaration order of
    // the fields.
    auto shell = std::shared_ptr<Shell>(new Shell{
        .launcher = launcher,
        .view = Locked<web::View>(web::View::initial(options.tray, options.onboarding, options.route)),
        .web_start = std::move(web_start),
        .locale = locale,
        .boot_id = std::move(boot_id),
        .drop_staging_dir = std::move(staging_path),
        .window_state = std::move(window_state),
        .zoom = std::move(shared_zoom),
        .last_saved_zoom = std::move(last_saved_zoom),
        .notifications = std::move(shared_notifications),
        .last_saved_notifications = std::move(last_saved_notifications),
        .downloads = std::make_shared<downloads::DownloadManager>(),
        .sidebar = chrome::sidebar_webview::SidebarBrowserManager::create(),
    });
    builder.manage(std::move(shell));
    builder.invoke_handler(web::dispatcher::dispatch);
    builder.on_window_event(handle_window_event);
    builder.setup(make_setup_step(SetupInputs{.web_start = std::move(web_start_requests),
                                              .locale = locale,
                                              .launcher = launcher,
                                              .tray = options.tray,
                                              .onboarding = options.onboarding,
                                              .opened_link = std::move(opened_link)}));

    auto context = build_context_on_large_stack(options);
    auto application = std::move(builder).build(std::move(context));
    if (!application) return std::unexpected(std::move(application.error().message));
    // The application handles the two signals from here on; one that came earlier ends the run in order
    // before setup.
    if (termination::requested()) application->handle().exit(0);
    // Forwarding needs an application handle, which exists only once the build has succeeded.
    if (auto forwarding = start_activation_forwarding(std::move(primary.activations), application->handle());
        !forwarding)
        return std::unexpected(std::move(forwarding.error()));
    // The event handler takes over the staging directory object, so it lives as long as the
    // handler does. The Shell holds its own copy of the path and is not affected by the move.
    return application->run(make_run_event_handler(std::move(staging)));
}

std::expected<int, std::string> run(std::vector<std::string> args) {
    // A byte comparison: the switch is recognised whatever the later arguments are.
    if (!args.empty() && args.front() == "--extension-window") {
        // Extension windows branch off before the signal handlers, the descriptor check and the
        // instance gate, so they neither wait for a running desktop program nor hand it anything.
        auto result = chrome::extension_window::run(args);
        if (!result) return std::unexpected(std::move(result.error()));
        return 0;
    }

    // Installed ahead of the slower steps, so that a signal arriving during them is noted and
    // run_primary can act on it once the application is built.
    termination::install();
    if (auto enough = check_descriptors(); !enough) return std::unexpected(std::move(enough.error()));
    std::optional<std::string> opened_link;
    // The exchange empties args while taking the link, so the option parser sees no arguments and
    // the other settings come out as for a bare start.
    if (is_opened_link(args)) opened_link = std::exchange(args, {}).front();
    auto options = Options::from_env(args);
    if (!options) return std::unexpected(std::move(options.error()));
    auto canonical = prepare_data_dir(options->data_dir);
    if (!canonical) return std::unexpected(std::move(canonical.error()));

    // The gate opens no display: a later start hands its request to the running one and ends.
    std::optional<instance::Activation> activation =
        instance::activation_for(options->tray, options->onboarding, options->route);
    std::optional<std::string> refused_link;
    if (opened_link) {
        // The dereference holds because is_opened_link has already parsed this same text. An
        // accepted link replaces the activation derived from the options.
        auto route = open_url::link_route(*web::web_url::parse(*opened_link));
        if (route) activation = instance::Activation::for_route(std::move(*route));
        else refused_link = std::move(route.error());
    }
    // A refused link asks nothing of a running instance; a first start still opens as usual.
    if (refused_link) activation.reset();
    // Returns either the primary's holdings or the news that another instance runs; the activation
    // is empty when a link was refused.
    auto gate = instance::acquire(*canonical, activation);
    if (!gate) return std::unexpected(std::move(gate.error()));
    if (!std::holds_alternative<instance::Primary>(*gate)) {
        // The running instance never sees a refused link, so its reason is told here.
        if (refused_link) open_url::report_ignored(*refused_link);
        return 0;
    }
    // The link goes along even if it was refused above, since setup passes it to open_url::receive
    // in the first instance.
    return run_primary(*options, std::get<instance::Primary>(std::move(*gate)), std::move(opened_link));
}

}  // namespace velloro::shell::app
