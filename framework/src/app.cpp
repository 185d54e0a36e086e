// app.cpp — the application handle, the builder and the event loop with its orderly exit.
#include <glib-unix.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <utility>
#include <fmt/format.h>

#include "core.hpp"

namespace velloro::framework {
namespace detail {

// Runs the application around one shared AppCore, which holds the state, the window and webview
// registries, the task queue flags and the GLib loop. Builder fills the core, build starts GTK and
// hands the core to an Application, and run queues the setup step before entering the loop. App
// handles share that core; other threads reach the main thread through dispatch, which holds tasks
// back until setup has succeeded. App::exit queues a single run_exit, after which dispatched tasks
// are skipped and the loop ends.
[[noreturn]] void missing_state(const char* type_name) {
    std::fprintf(stderr, "state not managed: %s; register it with manage() before it is used\n", type_name);
    std::abort();
}

[[noreturn]] void duplicate_state(const char* type_name) {
    std::fprintf(stderr, "state managed twice: %s\n", type_name);
    std::abort();
}

App app_of(const std::shared_ptr<AppCore>& core) { return App(core); }

// The main thread is the one that called Builder::build.
bool on_main_thread(const AppCore& core) { return std::this_thread::get_id() == core.main_thread; }

void post_main(std::function<void()> task) {
    // Always queued, also from the main thread: a posted task never runs inside its poster.
    RefPtr<GSource, g_source_unref> source(g_idle_source_new());
    // Idle sources default to a lower priority; this one puts posted tasks level with the setup
    // source, so they run in the order they were attached.
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    // The source owns the heap copy and deletes it once the task has returned. run_on_main relies
    // on that deletion to learn that a task is finished.
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // The default main context takes its own reference, so the local one may go at the end of the
    // scope.
    g_source_attach(source.get(), nullptr);
}

// The signal callbacks ask to continue, so their sources stay installed until removed here. They
// hold the core weakly and therefore do not keep this destructor from running.
AppCore::~AppCore() {
    for (guint id : signal_sources) g_source_remove(id);
}

namespace {

void emit_run_event(const std::shared_ptr<AppCore>& core, const RunEvent& event) {
    if (!core->on_run_event) return;
    App app(core);
    core->on_run_event(app, event);
}

// The exit order: stop taking work, let the program run its exit steps while everything still exists,
// then close the windows and leave the loop.
void run_exit(const std::shared_ptr<AppCore>& core) {
    // Besides stopping a second run, the flag makes dispatch refuse new tasks and turns those
    // already queued into no-ops.
    if (core->exiting.exchange(true)) return;
    if (core->pool) core->pool->close();
    emit_run_event(core, RunEvent{RunEvent::Kind::Exit, {}, core->exit_code.load()});
    // The records are copied so that the registry lock is released before any widget is destroyed;
    // destroy handlers run inside that call and may need the registry.
    std::vector<std::shared_ptr<WindowRecord>> windows;
    {
        std::lock_guard lock(core->registry_mutex);
        for (auto& [label, w] : core->windows) windows.push_back(w);
    }
    for (auto& w : windows)
        if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    if (core->loop) g_main_loop_quit(core->loop.get());
}

}  // namespace
}  // namespace detail

using detail::AppCore;

// Returns a shared reference, so the value outlives the lock; null means nothing was registered
// for the type.
std::shared_ptr<void> App::find_state(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

// An existing value is kept and the result is false, whereas Builder::manage_erased aborts on a
// duplicate.
bool App::add_state(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(core_->state_mutex);
    return core_->states.emplace(type, std::move(value)).second;
}

std::optional<Window> App::window(std::string_view label) const {
    std::lock_guard lock(core_->registry_mutex);
    auto it = core_->windows.find(label);
    if (it == core_->windows.end()) return std::nullopt;
    return Window(it->second);
}

std::vector<Window> App::windows() const {
    std::lock_guard lock(core_->registry_mutex);
    std::vector<Window> out;
    for (auto& [label, w] : core_->windows) out.emplace_back(w);
    return out;
}

std::optional<Webview> App::webview(std::string_view label) const {
    std::lock_guard lock(core_->registry_mutex);
    auto it = core_->webviews.find(label);
    if (it == core_->webviews.end()) return std::nullopt;
    return Webview(it->second);
}

// The webview is built first because the window is built around it. Both carry the window's label,
// which replaces any label given in the webview options.
std::expected<Window, Error> App::create_window(WindowOptions window, WebviewOptions webview) const {
    if (!on_main_thread()) return std::unexpected(detail::main_thread_error());
    if (core_->exiting) return std::unexpected(Error{"the application is exiting"});
    if (window.label.empty()) return std::unexpected(Error{"a window needs a label"});
    {
        std::lock_guard lock(core_->registry_mutex);
        // Webview labels count too, since the main webview takes this one: a child webview named
        // side blocks a window named side.
        if (core_->windows.contains(window.label) || core_->webviews.contains(window.label))
            return std::unexpected(Error{fmt::format("a window with label `{}` already exists", window.label)});
    }
    webview.label = window.label;
    auto view = detail::build_webview(core_, std::move(webview), window.label, nullptr, false);
    if (!view) return std::unexpected(view.error());
    auto record = detail::build_window(core_, std::move(window), *view);
    if (!record) return std::unexpected(record.error());
    return Window(*record);
}

// Fails before build and once exiting; between build and the end of setup the task is stored,
// afterwards it is posted. Success means accepted, not run: an exit that starts first still skips
// the task.
std::expected<void, Error> App::dispatch(std::function<void()> task) const {
    if (core_->exiting || !core_->built) return std::unexpected(Error{"the event loop is not running"});
    // Nothing posted runs after the exit event: the program has torn its state down by then.
    auto guarded = [core = core_, task = std::move(task)] {
        if (!core->exiting) task();
    };
    // The lock covers both the test and the queueing. Otherwise a task could join early_tasks just
    // after run had emptied it, and stay there.
    std::lock_guard lock(core_->early_mutex);
    if (!core_->setup_ran) core_->early_tasks.push_back(std::move(guarded));
    else detail::post_main(std::move(guarded));
    return {};
}

bool App::on_main_thread() const { return detail::on_main_thread(*core_); }

// Runs the task inline on the main thread, where waiting would block the very loop that has to run
// it. Elsewhere it blocks until the queued closure is destroyed, so the task may refer to the
// caller's locals.
std::expected<void, Error> App::run_on_main(std::function<void()> task) const {
    if (on_main_thread()) {
        task();
        return {};
    }
    struct Turn {
        std::mutex mutex;
        std::condition_variable done;
        bool gone = false;  // the closure is destroyed, run or not
        bool ran = false;
    };
    // Destroyed with the last copy of the closure: the task can no longer run, nor touch what it refers to.
    struct Release {
        std::shared_ptr<Turn> turn;
        ~Release() {
            {
                std::lock_guard lock(turn->mutex);
                turn->gone = true;
            }
            turn->done.notify_all();
        }
    };
    auto turn = std::make_shared<Turn>();
    // Shared because std::function needs a copyable closure, and built in place because a
    // temporary Release would mark the turn gone before the task had its chance.
    std::shared_ptr<Release> release(new Release{turn});
    auto posted = dispatch([release = std::move(release), task = std::move(task)] {
        task();
        std::lock_guard lock(release->turn->mutex);
        release->turn->ran = true;
    });
    if (!posted) return posted;
    // Nothing notifies the condition when stopped is set, so the wait wakes every 50 ms to look at
    // it.
    std::unique_lock lock(turn->mutex);
    // A task still queued when the loop returns is never run nor destroyed.
    while (!turn->done.wait_for(lock, std::chrono::milliseconds(50), [&] { return turn->gone; }))
        if (core_->stopped) return std::unexpected(Error{"the event loop is not running"});
    // The closure went without running its task, as happens when the exit began before its turn.
    if (!turn->ran) return std::unexpected(Error{"the event loop is not running"});
    return {};
}

// The pool is null until build, and submit can itself refuse, so each case ends in the same error.
std::expected<void, Error> App::spawn_blocking(std::function<void()> task) const {
    if (core_->exiting || !core_->pool || !core_->pool->submit(std::move(task)))
        return std::unexpected(Error{"the blocking pool is closed"});
    return {};
}

// The first call decides the code: exit(0) after exit(1) changes nothing. It posts directly
// instead of through dispatch, so it also works before setup has finished. Tasks queued ahead of
// run_exit still run.
void App::exit(int code) const {
    if (core_->exit_requested.exchange(true)) return;
    core_->exit_code = code;
    auto core = core_;
    detail::post_main([core] { detail::run_exit(core); });
}

// URLs that arrive during setup are held with the early tasks and reach the handler after Ready.
// The dispatch result is dropped, so URLs delivered before build or during exit are lost.
void App::deliver_opened_urls(std::vector<std::string> urls) const {
    auto core = core_;
    (void)dispatch([core, urls = std::move(urls)] {
        detail::emit_run_event(core, RunEvent{RunEvent::Kind::Opened, urls, 0});
    });
}

void App::deliver_reopen() const {
    auto core = core_;
    (void)dispatch([core] { detail::emit_run_event(core, RunEvent{RunEvent::Kind::Reopen, {}, 0}); });
}

void App::set_activation_policy(ActivationPolicy policy) const {
    // Stored at once, so activation_policy reports it even while the main-thread part is still
    // queued.
    core_->policy = policy;
    auto core = core_;
    (void)dispatch([core] { detail::apply_activation_policy(*core); });
}

ActivationPolicy App::activation_policy() const { return core_->policy; }

std::expected<Point, Error> App::cursor_position() const {
    if (!on_main_thread()) return std::unexpected(detail::main_thread_error());
    GdkDisplay* display = gdk_display_get_default();
    // Each lookup may yield null, for instance without a display, and the chain then ends in the
    // error below.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(Error{"the display has no pointer"});
    Point p;
    gdk_device_get_position_double(pointer, nullptr, &p.x, &p.y);
    return p;
}

bool App::set_icon_png(std::span<const std::uint8_t> png) const {
    if (!on_main_thread()) return false;
    detail::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return false;
    // Window managers and panels show icons of at most 256 pixels; a larger image would only be kept in
    // memory here and copied whole into every window's icon property.
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer) {
                         constexpr gint largest = 256;
                         if (w <= largest && h <= largest) return;
                         // The longer side becomes 256 and the other keeps the ratio: 1024x512
                         // gives a scale of 0.25 and 256x128. For 4000x2 the height would round to
                         // 0, hence the minimum of 1.
                         const double scale = static_cast<double>(largest) / std::max(w, h);
                         gdk_pixbuf_loader_set_size(l, std::max(1, static_cast<gint>(w * scale + 0.5)),
                                                    std::max(1, static_cast<gint>(h * scale + 0.5)));
                     }),
                     nullptr);
    bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // The close comes before the && so that it runs even after a failed write; a loader must be
    // closed before its last reference goes.
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!image) return false;
    // The loader owns the pixbuf, and GTK takes its own reference here before the loader is
    // released.
    gtk_window_set_default_icon(image);
    return true;
}

// ---- builder ----

Builder::Builder() : core_(std::make_shared<AppCore>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::dialogs() {
    core_->dialogs = true;
    return *this;
}

Builder& Builder::on_web_content_terminated(TerminationHandler handler) {
    core_->on_terminated = std::move(handler);
    return *this;
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name) {
    std::lock_guard lock(core_->state_mutex);
    if (!core_->states.emplace(type, std::move(value)).second) detail::duplicate_state(name);
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    core_->command_handler = std::move(handler);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
    core_->on_window_event = std::move(handler);
    return *this;
}

// Only stores the step; Application::run calls it once the loop is running.
Builder& Builder::setup(SetupStep step) {
    core_->setup = std::move(step);
    return *this;
}

// Consumes the builder. Patterns are checked first, so a bad one fails before GTK is touched. The
// calling thread becomes the main thread and must also be the one that calls run.
std::expected<Application, Error> Builder::build(Context context) && {
    auto admission = Admission::from(context.capabilities);
    if (!admission) return std::unexpected(admission.error());
    // Both names are process-wide and set once.
    static std::once_flag names;
    // A second build in the same process keeps the names given by the first.
    std::call_once(names, [&] {
        g_set_prgname(context.program_name.c_str());
        g_set_application_name(context.application_name.c_str());
    });
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(Error{"failed to initialise GTK: cannot open the display"});
    core_->admission = std::move(*admission);
    core_->accelerators.reset(gtk_accel_group_new());
    core_->pool = std::make_unique<detail::BlockingPool>(context.blocking_threads);
    // Moved only after the names, the capabilities and the thread count have been read from it.
    core_->context = std::move(context);
    core_->main_thread = std::this_thread::get_id();
    core_->loop.reset(g_main_loop_new(nullptr, FALSE));
    // Set after the loop and the main thread id are in place, because dispatch accepts tasks from
    // here on.
    core_->built = true;
    // The system's quit: logout, kill, Ctrl+C.
    for (int sig : {SIGTERM, SIGINT}) {
        std::weak_ptr<AppCore> weak = core_;
        auto* boxed = new std::weak_ptr<AppCore>(weak);
        // GLib calls this from the loop, not from inside the signal handler, so it may lock and
        // allocate. Continuing keeps the source, so a second Ctrl+C is absorbed by exit.
        core_->signal_sources.push_back(g_unix_signal_add_full(
            G_PRIORITY_HIGH, sig,
            [](gpointer data) -> gboolean {
                if (auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) App(core).exit(0);
                return G_SOURCE_CONTINUE;
            },
            boxed, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); }));
    }
    // The builder is left with a fresh core, not a null one.
    return Application(std::exchange(core_, std::make_shared<AppCore>()));
}

// ---- application ----

Application::Application(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
Application::Application(Application&&) noexcept = default;
Application::~Application() = default;

App Application::handle() const { return App(core_); }

int Application::run(RunEventHandler on_event) {
    core_->on_run_event = std::move(on_event);
    auto core = core_;
    // Queued, not invoked: on the main thread before the loop runs, post_main would run the setup at once,
    // and an exit it asks for would quit a loop that has not started yet.
    auto* setup = new std::function<void()>([core] {
        // An exit requested before run queues run_exit ahead of this closure, and setup is then
        // skipped.
        if (core->exiting) return;
        if (core->setup) {
            App app(core);
            auto result = core->setup(app);
            // On failure setup_ran stays false: the early tasks are not posted, Ready is not sent,
            // and threads waiting in run_on_main get their error once the loop has stopped.
            if (!result) {
                std::fprintf(stderr, "error while running the application: %s\n", result.error().c_str());
                app.exit(1);
                return;
            }
        }
        {
            // Posted under the lock, so a task dispatched meanwhile queues behind the early ones.
            std::lock_guard lock(core->early_mutex);
            core->setup_ran = true;
            for (auto& task : std::exchange(core->early_tasks, {})) detail::post_main(std::move(task));
        }
        // Ready goes out before the early tasks, which have only been queued.
        detail::emit_run_event(core, RunEvent{RunEvent::Kind::Ready, {}, 0});
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        setup, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_main_loop_run(core_->loop.get());
    // Releases threads still waiting in run_on_main, which poll this flag.
    core_->stopped = true;
    // Anything still posted runs no more; what it holds goes with the process.
    return core_->exit_code;
}

}  // namespace velloro::framework
