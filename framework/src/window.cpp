// window.cpp — GtkWindow behind the Window handle, with its events and queries.
#include <gdk/gdkx.h>

#include <fmt/format.h>

#include "core.hpp"

namespace velloro::framework {
namespace detail {
namespace {

// Calls the application's handler synchronously with temporary App and Window handles. Nothing
// happens if the core is gone or no handler is set, so signal handlers can call this during
// shutdown. Callers change the record before emitting, so the handler already sees the new state.
void emit(const std::shared_ptr<WindowRecord>& record, const WindowEvent& event) {
    auto core = record->app.lock();
    if (!core || !core->on_window_event) return;
    App app(core);
    Window window(record);
    core->on_window_event(app, window, event);
}

WindowRecord* rec(gpointer data) { return static_cast<std::weak_ptr<WindowRecord>*>(data)->lock().get(); }

// Signal data is a heap-allocated weak_ptr, so a connection never keeps the record alive by
// itself. The shared_ptr returned here does, for the length of one handler, even if the
// application's code destroys the window meanwhile.
std::shared_ptr<WindowRecord> lock(gpointer data) { return static_cast<std::weak_ptr<WindowRecord>*>(data)->lock(); }

// One configure event can carry a move, a resize, both or neither, so each is compared with the
// last reported value. Going from (0, 0) to (100, 40) at an unchanged 800 x 600 emits Moved alone.
// FALSE lets GTK continue with its own handling, which the window's layout depends on.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto record = lock(data);
    if (!record || !record->window) return FALSE;
    gint x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(record->window, &x, &y);
    gtk_window_get_size(record->window, &w, &h);
    Position p{x, y};
    Size s{w, h};
    if (!(p == record->last_position)) {
        // Stored before emitting, so a configure event that arrives while the handler runs is
        // compared with the new position and does not report the same move twice.
        record->last_position = p;
        WindowEvent e{WindowEvent::Kind::Moved, p, s};
        emit(record, e);
    }
    if (!(s == record->last_size)) {
        record->last_size = s;
        WindowEvent e{WindowEvent::Kind::Resized, p, s};
        emit(record, e);
    }
    return FALSE;
}

// Connected to both focus-in-event and focus-out-event; the event's own flag tells them apart.
gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto record = lock(data);
    if (!record) return FALSE;
    emit(record, WindowEvent{event->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused, {}, {}});
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto record = lock(data);
    if (!record) return FALSE;
    WindowEvent e{WindowEvent::Kind::CloseRequested, {}, {}};
    emit(record, e);
    // The handler receives the event as const and answers through the flag that close_prevented
    // points to. TRUE stops GTK's default response to delete-event, which is to destroy the
    // window; FALSE lets it go on to on_destroy.
    return *e.close_prevented ? TRUE : FALSE;
}

gboolean on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
    auto record = lock(data);
    if (!record) return FALSE;
    // Only full cover counts: a partially obscured window is treated as unoccluded. The comparison
    // below drops repeats, so going from partly covered to clear emits nothing.
    bool occluded = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
    if (occluded != record->occluded) {
        set_occluded(*record, occluded);
        emit(record, WindowEvent{occluded ? WindowEvent::Kind::Occluded : WindowEvent::Kind::Unoccluded, {}, {}});
    }
    return FALSE;
}

// Clears the flag without emitting an event. If the window comes back fully covered, on_visibility
// sees a change from false and emits Occluded again.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto record = lock(data);
    // An unmapped or minimised window is no longer covered by anything we could see.
    if (record && (event->new_window_state & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)))
        set_occluded(*record, false);
    return FALSE;
}

// Runs for every way a window ends, whether by Window::destroy, an accepted close or GTK itself.
// The menu bar has to be detached first, while the record still points to live widgets.
void on_destroy(GtkWidget*, gpointer data) {
    auto record = lock(data);
    if (!record) return;
    // The menu bar outlives the window: it moves to the next window that shows it.
    if (auto core = record->app.lock()) detach_menu_bar(*core, *record);
    // With these pointers cleared, with_window turns calls on remaining Window handles into a
    // "closed" error instead of passing a dead widget to GTK.
    record->window = nullptr;
    record->box = nullptr;
    record->overlay = nullptr;
    record->alive = false;
    if (record->main) webview_gone(record->main);
    for (auto& c : record->children) webview_gone(c);
    if (auto core = record->app.lock()) {
        std::lock_guard l(core->registry_mutex);
        auto it = core->windows.find(record->label);
        // The label may by now belong to a newer window, so the entry is erased only if it still
        // refers to this record.
        if (it != core->windows.end() && it->second == record) core->windows.erase(it);
    }
    // Emitted last, after the registry lock is released, so the handler finds the label free and
    // is_alive() false.
    emit(record, WindowEvent{WindowEvent::Kind::Destroyed, {}, {}});
}

// Places child webviews at their requested bounds inside the overlay. The main webview is the
// overlay's base child, for which GTK does not emit this signal. FALSE leaves a widget to GTK's
// alignment-based placement.
gboolean get_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto record = lock(data);
    if (!record) return FALSE;
    for (auto& c : record->children) {
        // Width and height are raised to at least 1, so bounds of 0 x 0 at (10, 20) are allocated
        // as 1 x 1 at (10, 20).
        if (c->view && GTK_WIDGET(c->view) == widget && c->options.bounds) {
            const Rect& r = *c->options.bounds;
            *allocation = GdkRectangle{r.position.x, r.position.y, std::max(r.size.width, 1), std::max(r.size.height, 1)};
            return TRUE;
        }
    }
    return FALSE;
}

// The controls the window manager offers: only those the options leave on.
void on_realize(GtkWidget* widget, gpointer data) {
    auto record = lock(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // The function hints belong to the GdkWindow, which exists only once the widget is realized;
    // that is why this is done in a signal handler and not in build_window.
    if (!record || !gdk) return;
    const WindowOptions& o = record->options;
    // The mask lists what is permitted, and moving is always included. With only resizable and
    // closable on, the result is MOVE, RESIZE and CLOSE.
    unsigned functions = GDK_FUNC_MOVE;
    if (o.resizable) functions |= GDK_FUNC_RESIZE;
    if (o.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (o.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (o.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
}

void set_theme_on(GtkWindow* window, std::optional<Theme> theme) {
    // GTK 3 has no per-window theme switch; the dark variant of the theme is the closest, app-wide.
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
    if (!settings) return;
    // An empty theme removes the application's override and brings back the value GTK would
    // otherwise use, which is not the same as choosing the light theme.
    if (theme) g_object_set(settings, "gtk-application-prefer-dark-theme", *theme == Theme::Dark, nullptr);
    else gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
}

// A null monitor gives nullopt, so callers can pass on the result of a failed lookup unchecked.
// The work area is the frame less space reserved by panels and docks; the name keeps its default
// when GDK knows no model.
std::optional<Monitor> monitor_info(GdkMonitor* m) {
    if (!m) return std::nullopt;
    Monitor out;
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    out.frame = Rect{{g.x, g.y}, {g.width, g.height}};
    out.work_area = Rect{{w.x, w.y}, {w.width, w.height}};
    out.scale_factor = gdk_monitor_get_scale_factor(m);
    if (const char* model = gdk_monitor_get_model(m)) out.name = model;
    return out;
}

// Common gate for the Window methods that touch GTK, which must be used from the main thread. It
// fails with the main-thread error if the core is gone or the caller is on another thread, and
// with a "closed" error after on_destroy; otherwise it runs f and wraps its result.
template <class F>
auto with_window(const std::shared_ptr<WindowRecord>& r, F&& f) -> std::expected<decltype(f(r->window)), Error> {
    auto core = r->app.lock();
    if (!core || !on_main_thread(*core)) return std::unexpected(main_thread_error());
    if (!r->window) return std::unexpected(Error{fmt::format("the window `{}` is closed", r->label)});
    // A void callable has no value to convert into the expected, so success has to be returned
    // separately.
    if constexpr (std::is_void_v<decltype(f(r->window))>) {
        f(r->window);
        return {};
    } else {
        return f(r->window);
    }
}

}  // namespace

// Kept on the GtkWindow too, for the program's native occlusion bridge, which sees only the window.
void set_occluded(WindowRecord& record, bool occluded) {
    record.occluded = occluded;
    // The record can outlive its widget, in which case only the record is updated. A false value
    // is stored as a null pointer, which is also what GLib returns when the key was never set.
    if (record.window) g_object_set_data(G_OBJECT(record.window), "velloro-occluded", GINT_TO_POINTER(occluded ? 1 : 0));
}

// Applies a policy change to the windows already open; build_window does the same for new ones. It
// overwrites whatever Window::set_skip_taskbar chose for a window.
void apply_activation_policy(AppCore& core) {
    bool skip = core.policy != ActivationPolicy::Regular;
    std::lock_guard lock(core.registry_mutex);
    for (auto& [label, w] : core.windows)
        if (w->window) gtk_window_set_skip_taskbar_hint(w->window, skip);
}

// Builds the widget tree around an existing webview, connects the signals, registers the record
// and only then shows the window. Realizing the window fixes its visual and fires the realize
// signal, so the setup has to come before the show.
std::expected<std::shared_ptr<WindowRecord>, Error> build_window(const std::shared_ptr<AppCore>& core,
                                                                 WindowOptions options,
                                                                 std::shared_ptr<WebviewRecord> webview) {
    auto record = std::make_shared<WindowRecord>();
    record->label = options.label;
    record->app = core;
    record->options = options;
    record->main = webview;

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(widget);
    record->window = window;
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, options.inner_size.width, options.inner_size.height);
    gtk_window_set_decorated(window, options.decorations);
    gtk_window_set_resizable(window, options.resizable);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_window_set_focus_on_map(window, options.focused);
    gtk_window_set_deletable(window, options.closable);
    if (options.always_on_top) gtk_window_set_keep_above(window, TRUE);
    if (options.skip_pager) gtk_window_set_skip_pager_hint(window, TRUE);
    // Transparency needs both an app-paintable window, so GTK draws no background, and a visual
    // with an alpha channel. Where the screen offers no such visual the window keeps the default
    // one.
    if (options.transparent) {
        gtk_widget_set_app_paintable(widget, TRUE);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) gtk_widget_set_visual(widget, rgba);
    }
    if (options.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = options.min_inner_size->width;
        geometry.min_height = options.min_inner_size->height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (options.position) gtk_window_move(window, options.position->x, options.position->y);
    // Overrides the size and position set above so that the requested area fits the work area. For
    // 1200 x 900 at (1000, 100) in a 1366 x 740 area at (0, 0), the size becomes 1200 x 740, x is
    // clamped to 0..166 giving 166, and y to 0..0 giving 0. Shrinking first keeps each clamp's
    // upper bound from falling below its lower one.
    if (options.fit_to_work_area) {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (!m) m = gdk_display_get_monitor(display, 0);
        if (m) {
            GdkRectangle wa;
            gdk_monitor_get_workarea(m, &wa);
            int w = std::min(options.inner_size.width, wa.width), h = std::min(options.inner_size.height, wa.height);
            gtk_window_set_default_size(window, w, h);
            if (options.position) {
                int x = std::clamp(options.position->x, wa.x, wa.x + wa.width - w);
                int y = std::clamp(options.position->y, wa.y, wa.y + wa.height - h);
                gtk_window_move(window, x, y);
            }
        }
    }
    if (options.theme) set_theme_on(window, options.theme);
    gtk_window_set_skip_taskbar_hint(window, core->policy != ActivationPolicy::Regular);
    // Without the visibility mask GDK would not deliver the events on_visibility depends on.
    gtk_widget_add_events(widget, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);

    auto* box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    record->box = box;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(box));
    auto* overlay = GTK_OVERLAY(gtk_overlay_new());
    record->overlay = overlay;
    // The overlay is packed at the end and expands, so it takes all the height that other children
    // of the box, such as a menu bar, leave over.
    gtk_box_pack_end(box, GTK_WIDGET(overlay), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(webview->view));
    // Shows the contents but not the toplevel, which stays hidden until the visible option or
    // Window::show() asks for it.
    gtk_widget_show_all(GTK_WIDGET(box));
    if (core->accelerators) gtk_window_add_accel_group(window, core->accelerators.get());
    if (options.menu_bar) attach_menu_bar(*core, *record);

    // Every connection gets its own weak_ptr, and GLib calls drop to delete it when that
    // connection's closure is finalized. Sharing one allocation between connections would free it
    // more than once.
    auto weak = [&] { return new std::weak_ptr<WindowRecord>(record); };
    auto drop = [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowRecord>*>(data); };
    g_signal_connect_data(widget, "configure-event", G_CALLBACK(on_configure), weak(), drop, GConnectFlags(0));
    g_signal_connect_data(widget, "focus-in-event", G_CALLBACK(on_focus), weak(), drop, GConnectFlags(0));
    g_signal_connect_data(widget, "focus-out-event", G_CALLBACK(on_focus), weak(), drop, GConnectFlags(0));
    g_signal_connect_data(widget, "delete-event", G_CALLBACK(on_delete), weak(), drop, GConnectFlags(0));
    g_signal_connect_data(widget, "visibility-notify-event", G_CALLBACK(on_visibility), weak(), drop, GConnectFlags(0));
    g_signal_connect_data(widget, "window-state-event", G_CALLBACK(on_window_state), weak(), drop, GConnectFlags(0));
    g_signal_connect_data(widget, "destroy", G_CALLBACK(on_destroy), weak(), drop, GConnectFlags(0));
    g_signal_connect_data(overlay, "get-child-position", G_CALLBACK(get_child_position), weak(), drop, GConnectFlags(0));
    // The hints are set only when one of these three controls is off; resizable alone is already
    // handled by gtk_window_set_resizable.
    if (!options.minimizable || !options.maximizable || !options.closable)
        g_signal_connect_data(widget, "realize", G_CALLBACK(on_realize), weak(), drop, GConnectFlags(0));
    (void)rec;

    record->alive = true;
    {
        // Registered before showing, so handlers run by the show can find the window by label, and
        // in its own scope so that they do not run with the lock held.
        std::lock_guard lock(core->registry_mutex);
        core->windows[record->label] = record;
        core->webviews[webview->label] = webview;
    }
    if (options.visible) {
        gtk_widget_show(widget);
        if (options.focused) gtk_window_present(window);
    }
    return record;
}

}  // namespace detail

using detail::with_window;

const std::string& Window::label() const { return record_->label; }
// Like label(), this reads the record directly and so still answers after the window is destroyed,
// when the methods built on with_window return an error.
bool Window::is_alive() const { return record_->alive; }

std::optional<Webview> Window::webview() const {
    if (!record_->main) return std::nullopt;
    return Webview(record_->main);
}

std::expected<void, Error> Window::show() const {
    return with_window(record_, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
std::expected<void, Error> Window::hide() const {
    return with_window(record_, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
// Showing alone would leave a minimized window minimized, so it is also deiconified before being
// raised and given focus.
std::expected<void, Error> Window::present() const {
    return with_window(record_, [](GtkWindow* w) {
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_deiconify(w);
        gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    });
}
std::expected<void, Error> Window::minimize() const { return with_window(record_, gtk_window_iconify); }
std::expected<void, Error> Window::unminimize() const { return with_window(record_, gtk_window_deiconify); }
std::expected<void, Error> Window::maximize() const { return with_window(record_, gtk_window_maximize); }
std::expected<void, Error> Window::unmaximize() const { return with_window(record_, gtk_window_unmaximize); }
std::expected<void, Error> Window::set_fullscreen(bool fullscreen) const {
    return with_window(record_, [&](GtkWindow* w) { fullscreen ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w); });
}
std::expected<void, Error> Window::set_focus() const {
    return with_window(record_, [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}
std::expected<void, Error> Window::set_title(const std::string& title) const {
    return with_window(record_, [&](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
}
std::expected<void, Error> Window::set_skip_taskbar(bool skip) const {
    return with_window(record_, [&](GtkWindow* w) { gtk_window_set_skip_taskbar_hint(w, skip); });
}
std::expected<void, Error> Window::set_theme(std::optional<Theme> theme) const {
    return with_window(record_, [&](GtkWindow* w) { detail::set_theme_on(w, theme); });
}
std::expected<void, Error> Window::set_position(Position p) const {
    return with_window(record_, [&](GtkWindow* w) { gtk_window_move(w, p.x, p.y); });
}
std::expected<void, Error> Window::set_size(Size s) const {
    // GTK requires a positive size, so a request of 0 x -5 becomes 1 x 1.
    return with_window(record_, [&](GtkWindow* w) { gtk_window_resize(w, std::max(1, s.width), std::max(1, s.height)); });
}
// Asks for a close as the title bar button would: it goes through delete-event, so the application
// can prevent it in on_delete. destroy() skips that question and leads straight to on_destroy.
std::expected<void, Error> Window::close() const {
    return with_window(record_, [](GtkWindow* w) { gtk_window_close(w); });
}
std::expected<void, Error> Window::destroy() const {
    return with_window(record_, [](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
}

std::expected<void, Error> Window::start_dragging() const {
    auto r = record_;
    // The callable can fail by itself, so the result is an expected inside an expected: the outer
    // level carries with_window's errors and the inner one the missing press. Both are flattened
    // into one below.
    auto result = with_window(r, [&](GtkWindow* w) -> std::expected<void, Error> {
        // The window manager takes over the drag from an existing button press and needs its
        // button, root coordinates and time, so a drag cannot begin without a recorded press.
        if (!r->have_press) return std::unexpected(Error{"no pointer press to move the window from"});
        gtk_window_begin_move_drag(w, static_cast<gint>(r->press_button), r->press_x_root, r->press_y_root, r->press_time);
        return {};
    });
    if (!result) return std::unexpected(result.error());
    return *result;
}

// An empty input region makes pointer events pass through to whatever lies beneath, while a null
// region removes the shape and restores normal input. A window not yet realized has no GdkWindow
// to shape, and the call then succeeds without effect.
std::expected<void, Error> Window::set_ignore_cursor_events(bool ignore) const {
    return with_window(record_, [&](GtkWindow* w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (!gdk) return;
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
            cairo_region_destroy(empty);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
    });
}

// Tells whether the widget has been shown, not whether it can be seen: a minimized or covered
// window still counts as visible.
std::expected<bool, Error> Window::is_visible() const {
    return with_window(record_, [](GtkWindow* w) -> bool { return gtk_widget_get_visible(GTK_WIDGET(w)); });
}
namespace {
// A window that is not realized reports no state bits, so the minimized and fullscreen queries
// answer false for it.
GdkWindowState gdk_state(GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}
}  // namespace
std::expected<bool, Error> Window::is_mapped() const {
    return with_window(record_, [](GtkWindow* w) -> bool {
        // The GdkWindow is checked separately because gdk_state gives 0 without one, and a missing
        // WITHDRAWN bit would then read as mapped.
        return gtk_widget_get_window(GTK_WIDGET(w)) && !(gdk_state(w) & GDK_WINDOW_STATE_WITHDRAWN);
    });
}
std::expected<bool, Error> Window::is_minimized() const {
    return with_window(record_, [](GtkWindow* w) -> bool { return gdk_state(w) & GDK_WINDOW_STATE_ICONIFIED; });
}
std::expected<bool, Error> Window::is_maximized() const {
    return with_window(record_, [](GtkWindow* w) -> bool { return gtk_window_is_maximized(w); });
}
std::expected<bool, Error> Window::is_fullscreen() const {
    return with_window(record_, [](GtkWindow* w) -> bool { return gdk_state(w) & GDK_WINDOW_STATE_FULLSCREEN; });
}
std::expected<bool, Error> Window::is_focused() const {
    return with_window(record_, [](GtkWindow* w) -> bool { return gtk_window_has_toplevel_focus(w); });
}
// Returns the flag last stored by set_occluded, without asking the display. It still goes through
// with_window for the thread and closed checks.
std::expected<bool, Error> Window::is_occluded() const {
    auto r = record_;
    return with_window(r, [&](GtkWindow*) -> bool { return r->occluded; });
}
// Once realized, this is the top-left corner of the window manager's frame, title bar included.
// Before that, GTK's own idea of the position is used.
std::expected<Position, Error> Window::outer_position() const {
    return with_window(record_, [](GtkWindow* w) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        Position p;
        if (gdk) gdk_window_get_root_origin(gdk, &p.x, &p.y);
        else gtk_window_get_position(w, &p.x, &p.y);
        return p;
    });
}
std::expected<Size, Error> Window::inner_size() const {
    return with_window(record_, [](GtkWindow* w) {
        Size s;
        gtk_window_get_size(w, &s.width, &s.height);
        return s;
    });
}
// Includes the window manager's decorations. Before the window is realized no frame exists, so the
// result equals inner_size().
std::expected<Size, Error> Window::outer_size() const {
    return with_window(record_, [](GtkWindow* w) {
        Size s;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        if (gdk) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            s = {frame.width, frame.height};
        } else {
            gtk_window_get_size(w, &s.width, &s.height);
        }
        return s;
    });
}
// The area left for web content, which is the overlay's allocation once it is realized.
std::expected<Size, Error> Window::content_size() const {
    auto r = record_;
    return with_window(r, [&](GtkWindow* w) {
        Size s;
        GtkWidget* overlay = GTK_WIDGET(r->overlay);
        if (overlay && gtk_widget_get_realized(overlay)) {
            s = {gtk_widget_get_allocated_width(overlay), gtk_widget_get_allocated_height(overlay)};
        } else {
            // Not laid out yet: the window's size less what the menu bar asks for.
            gtk_window_get_size(w, &s.width, &s.height);
            // Subtracts the natural height of each visible child of the box except the overlay,
            // which fills the remainder. An 800 x 600 window with a menu bar asking for 27 gives
            // 800 x 573. The result stops at 0 when the other children need more than the window
            // has.
            GList* children = r->box ? gtk_container_get_children(GTK_CONTAINER(r->box)) : nullptr;
            for (GList* c = children; c; c = c->next)
                if (c->data != overlay && gtk_widget_get_visible(GTK_WIDGET(c->data))) {
                    int natural = 0;
                    gtk_widget_get_preferred_height(GTK_WIDGET(c->data), nullptr, &natural);
                    s.height = std::max(0, s.height - natural);
                }
            // The returned list belongs to the caller, but the widgets in it do not, so only the
            // list is freed.
            g_list_free(children);
        }
        return s;
    });
}
std::expected<double, Error> Window::scale_factor() const {
    return with_window(record_, [](GtkWindow* w) -> double { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); });
}
// Tries the monitor under the window, then the primary one, then the first. The first step is
// skipped for an unrealized window, and nullopt is returned only when no monitor is found.
std::expected<std::optional<Monitor>, Error> Window::current_monitor() const {
    return with_window(record_, [](GtkWindow* w) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (!m) m = gdk_display_get_primary_monitor(display);
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        return detail::monitor_info(m);
    });
}
std::expected<std::optional<Monitor>, Error> Window::primary_monitor() const {
    return with_window(record_, [](GtkWindow* w) {
        // Xvfb reports no primary monitor; the first one stands in for it.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        return detail::monitor_info(m);
    });
}
std::expected<std::vector<Monitor>, Error> Window::available_monitors() const {
    return with_window(record_, [](GtkWindow* w) {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
        std::vector<Monitor> out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            if (auto m = detail::monitor_info(gdk_display_get_monitor(display, i))) out.push_back(*m);
        return out;
    });
}

// Makes the same checks as with_window by hand, because the core is needed afterwards for the
// registry and for building the view.
std::expected<Webview, Error> Window::add_child_webview(WebviewOptions options) const {
    auto r = record_;
    auto core = r->app.lock();
    if (!core || !detail::on_main_thread(*core)) return std::unexpected(detail::main_thread_error());
    if (!r->window) return std::unexpected(Error{fmt::format("the window `{}` is closed", r->label)});
    if (options.label.empty()) return std::unexpected(Error{"a webview needs a label"});
    {
        std::lock_guard lock(core->registry_mutex);
        // Windows and webviews share one set of labels, so a child may not take the name of
        // either. The lock is released before the view is built.
        if (core->webviews.contains(options.label) || core->windows.contains(options.label))
            return std::unexpected(Error{fmt::format("a webview with label `{}` already exists", options.label)});
    }
    // get_child_position skips children without bounds, so a default rectangle is filled in to
    // keep GTK's alignment from deciding the placement.
    if (!options.bounds) options.bounds = Rect{};
    auto view = detail::build_webview(core, std::move(options), r->label, nullptr, true);
    if (!view) return std::unexpected(view.error());
    // Must precede adding the widget to the overlay: get_child_position looks the widget up in
    // this list when the overlay is laid out.
    r->children.push_back(*view);
    gtk_overlay_add_overlay(r->overlay, GTK_WIDGET((*view)->view));
    gtk_widget_show(GTK_WIDGET((*view)->view));
    {
        std::lock_guard lock(core->registry_mutex);
        core->webviews[(*view)->label] = *view;
    }
    return Webview(*view);
}

// The pointer is the GtkWindow itself, not an X11 window id. No reference is added, so it is valid
// only as long as the window exists.
std::expected<void*, Error> Window::native_handle() const {
    return with_window(record_, [](GtkWindow* w) -> void* { return w; });
}

}  // namespace velloro::framework
