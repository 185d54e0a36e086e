// core.hpp — the framework's shared records behind the public handles. Toolkit pointers in them are
// touched on the main thread only; the rest is guarded by the mutexes beside it.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "gobject.hpp"
#include "pool.hpp"
#include "velloro/framework/application.hpp"
#include "velloro/framework/menu.hpp"

namespace velloro::framework::detail {

using UserScriptPtr = RefPtr<WebKitUserScript, webkit_user_script_unref>;

struct AppCore;
struct DropGlue;
struct WindowRecord;
struct MenuRecord;
struct TrayRecord;

struct MenuItemRecord {
    MenuEntry::Kind kind = MenuEntry::Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
    Predefined action = Predefined::About;
    AboutPanel about;
    KeyEquivalent key;
    std::shared_ptr<MenuRecord> submenu;
    std::weak_ptr<MenuRecord> owner;
    std::weak_ptr<AppCore> app;

    GtkWidget* widget = nullptr;       // the GtkMenuItem, one reference of ours (main thread)
    GClosure* accelerator = nullptr;   // connected in the application's accelerator group while on the bar

    ~MenuItemRecord();
};

struct MenuRecord {
    MenuKind kind = MenuKind::Popup;
    std::vector<std::shared_ptr<MenuItemRecord>> items;
    std::weak_ptr<MenuItemRecord> parent;        // the item whose submenu this is
    std::weak_ptr<WindowRecord> shown_in;        // pop-ups: the window of the last pop-up
    GtkWidget* shell = nullptr;                  // GtkMenuBar or GtkMenu, one reference of ours

    ~MenuRecord();
};

struct WebviewRecord {
    std::string label;
    std::string window_label;
    std::weak_ptr<AppCore> app;
    WebviewOptions options;  // the handlers and settings it was built with
    bool child = false;
    // Views WebKit created for window.open() from this one. They run this view's scripts and post to
    // its message handler, so the bridge tells them apart by their URL.
    std::vector<std::weak_ptr<WebviewRecord>> popups;

    WebKitWebView* view = nullptr;  // main thread; null once destroyed
    std::atomic<bool> alive{false};

    // Main-frame bookkeeping of the navigation policy (main thread).
    std::string own_load;      // a load we started, not yet seen as a navigation action
    std::string decided_main;  // decided at its action, so its response passes
    std::vector<std::pair<std::string, gint64>> main_frame_hints;  // URL, monotonic time reported

    mutable std::mutex url_mutex;
    std::string url;  // last known URL

    std::shared_ptr<DropGlue> drop;  // main thread: the program's drop handlers, once set
};

struct WindowRecord {
    std::string label;
    std::weak_ptr<AppCore> app;
    WindowOptions options;

    GtkWindow* window = nullptr;   // main thread; null once destroyed
    GtkBox* box = nullptr;         // the menu bar (when it is shown here) above the overlay
    GtkOverlay* overlay = nullptr;
    std::shared_ptr<WebviewRecord> main;
    std::vector<std::shared_ptr<WebviewRecord>> children;
    std::atomic<bool> alive{false};

    // The last pointer press inside the window, for moving it from a command sent after the press.
    bool have_press = false;
    guint press_button = 0;
    gint press_x_root = 0, press_y_root = 0;
    guint32 press_time = 0;

    Position last_position{-1000000, -1000000};
    Size last_size{-1, -1};
    bool occluded = false;
    bool closing_from_event = false;

    std::mutex menu_mutex;
    std::vector<MenuHandler> menu_handlers;
};

struct AppCore {
    // Registered by the builder.
    bool dialogs = false;
    TerminationHandler on_terminated;
    CommandHandler command_handler;
    WindowEventHandler on_window_event;
    SetupStep setup;
    RunEventHandler on_run_event;

    Context context;
    Admission admission;
    std::unique_ptr<BlockingPool> pool;
    std::thread::id main_thread;
    RefPtr<GMainLoop, g_main_loop_unref> loop;
    bool built = false;

    // Tasks the program dispatched before its setup step ran wait here, in order, so that the setup
    // step is the first of the program's work in the loop.
    std::mutex early_mutex;
    bool setup_ran = false;
    std::vector<std::function<void()>> early_tasks;

    std::atomic<bool> exit_requested{false};
    std::atomic<bool> exiting{false};
    std::atomic<int> exit_code{0};
    std::atomic<bool> stopped{false};  // the event loop has returned: nothing posted runs any more
    std::atomic<ActivationPolicy> policy{ActivationPolicy::Regular};

    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    // Menus (main thread): the menu bar and the group that holds its key equivalents.
    std::shared_ptr<MenuRecord> menu_bar;
    GObjectPtr<GtkAccelGroup> accelerators;
    GtkWidget* about_dialog = nullptr;
    std::mutex menu_mutex;
    std::vector<MenuHandler> menu_listeners;
    std::vector<std::shared_ptr<TrayRecord>> trays;  // main thread; they live as long as the application

    std::mutex registry_mutex;
    std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
    std::map<std::string, std::shared_ptr<WebviewRecord>, std::less<>> webviews;

    // One web context per data store (main thread).
    std::map<std::string, GObjectPtr<WebKitWebContext>> web_contexts;
    std::vector<guint> signal_sources;

    ~AppCore();
};

App app_of(const std::shared_ptr<AppCore>& core);
bool on_main_thread(const AppCore& core);

inline Error main_thread_error() { return Error{"this operation must run on the main thread"}; }

// Runs `f` with the webview's view on the main thread; the error when it is elsewhere or closed.
template <class F>
auto with_view(const std::shared_ptr<WebviewRecord>& r, F&& f) -> std::expected<decltype(f(r->view)), Error> {
    auto core = r->app.lock();
    if (!core || !on_main_thread(*core)) return std::unexpected(main_thread_error());
    if (!r->view) return std::unexpected(Error{fmt::format("the webview `{}` is closed", r->label)});
    if constexpr (std::is_void_v<decltype(f(r->view))>) {
        f(r->view);
        return {};
    } else {
        return f(r->view);
    }
}

// Runs a closure on the main thread even while exiting (the framework's own steps).
void post_main(std::function<void()> task);

// webview.cpp
std::expected<std::shared_ptr<WebviewRecord>, Error> build_webview(const std::shared_ptr<AppCore>& core,
                                                                   WebviewOptions options,
                                                                   const std::string& window_label,
                                                                   WebKitWebView* related, bool child);
WebKitWebContext* web_context_for(const std::shared_ptr<AppCore>& core, const DataStore& store);
void webview_gone(const std::shared_ptr<WebviewRecord>& record);

// window.cpp
std::expected<std::shared_ptr<WindowRecord>, Error> build_window(const std::shared_ptr<AppCore>& core,
                                                                 WindowOptions options,
                                                                 std::shared_ptr<WebviewRecord> webview);
void apply_activation_policy(AppCore& core);
void set_occluded(WindowRecord& record, bool occluded);

// menu.cpp
void attach_menu_bar(AppCore& core, WindowRecord& window);
// As a click on it: its action, or its id to the listeners.
void activate_menu_item(const std::shared_ptr<MenuItemRecord>& item);
void detach_menu_bar(AppCore& core, WindowRecord& window);

// bridge.cpp
void install_bridge(const std::shared_ptr<WebviewRecord>& record, WebKitUserContentManager* ucm);

// navigation_hints.cpp
void install_navigation_hints(const std::shared_ptr<WebviewRecord>& record, WebKitUserContentManager* ucm);
bool take_main_frame_hint(WebviewRecord& record, const std::string& url);

// navigation_guard.cpp: the web-process extension loads into the context's processes; a page is told
// which URL the main frame may not load, and says when it stopped one.
void install_navigation_guard(WebKitWebContext* context);
void refuse_to_main_frame(WebKitWebView* view, const std::string& url);
std::optional<std::string> refused_main_frame_url(WebKitUserMessage* message);

// scheme.cpp
void register_app_scheme(const std::shared_ptr<AppCore>& core, WebKitWebContext* context);

}  // namespace velloro::framework::detail
