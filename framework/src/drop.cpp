// drop.cpp — the program's drop handlers ahead of WebKit's own. Our handlers of the GTK drag signals
// run before the class handlers of WebKitWebView; a signal we take over is stopped and, when WebKit is
// to see it after all, emitted again while `passing` lets it through to WebKit alone.
//
// GTK sends drag-leave just before drag-drop. A leave is therefore held until the main loop is idle
// and counts as an exit only when no drop of that drag came first; WebKit hears it only when the drop
// is handed to it (it expects leave, then drop) or when the drag really left.
#include <algorithm>

#include "core.hpp"

namespace velloro::framework {
namespace detail {

struct DragState {
    DragId id = 0;
    GObjectPtr<GdkDragContext> context;
    // What WebKit received of the drag's uri-list and text, to hand it other URIs in their place.
    struct Received {
        GtkSelectionData* data;
        guint info;
    };
    std::vector<std::pair<std::string, Received>> received;
    std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> requests;
    std::vector<std::string> asked;  // types the program asked for: their answers are never WebKit's
    gint x = 0, y = 0;
    guint time = 0;
    bool held = false;

    ~DragState() {
        for (auto& [target, r] : received) gtk_selection_data_free(r.data);
        for (auto& [target, done] : requests) done(std::nullopt);
    }
};

struct DropGlue {
    DropHandlers handlers;
    std::vector<std::unique_ptr<DragState>> drags;
    DragId current = 0;  // the drag over the webview
    DragId next_id = 1;
    DragId leaving = 0;  // a leave waiting for the idle main loop
    guint leave_time = 0;
    guint leave_source = 0;
    int passing = 0;

    DragState* find(GdkDragContext* context) {
        for (auto& d : drags)
            if (d->context.get() == context) return d.get();
        return nullptr;
    }
    DragState* find(DragId id) {
        for (auto& d : drags)
            if (d->id == id) return d.get();
        return nullptr;
    }
    DragState& of(GdkDragContext* context) {
        if (auto* d = find(context)) return *d;
        auto d = std::make_unique<DragState>();
        d->id = next_id++;
        d->context = ref(context);
        drags.push_back(std::move(d));
        return *drags.back();
    }
    void erase(DragId id) {
        if (current == id) current = 0;
        std::erase_if(drags, [&](const auto& d) { return d->id == id; });
    }
};

namespace {

using WeakView = std::weak_ptr<WebviewRecord>;

std::shared_ptr<WebviewRecord> record_of(gpointer data) { return static_cast<WeakView*>(data)->lock(); }

std::string atom_name(GdkAtom atom) {
    GCharPtr name(gdk_atom_name(atom));
    return name ? name.get() : "";
}

// The info of types that only the program asks for; WebKit's own types have small numbers.
constexpr guint requested_info = 0x7E110000;

bool is_text_target(std::string_view name) { return name.starts_with("text/plain") || name == "UTF8_STRING"; }

// WebKit alone sees what we emit here.
template <class F> void to_webkit(DropGlue& glue, F emit) {
    ++glue.passing;
    emit();
    --glue.passing;
}

void leave_webkit(DropGlue& glue, WebKitWebView* view, DragState& drag) {
    to_webkit(glue, [&] { g_signal_emit_by_name(view, "drag-leave", drag.context.get(), drag.time); });
}

// WebKit drops the drag as GTK would have it: leave, then drop. With `uris`, the uri-list and text it
// received are replaced first, so that it drops those instead.
void drop_into_webkit(DropGlue& glue, WebKitWebView* view, DragState& drag, const std::optional<std::vector<std::string>>& uris) {
    leave_webkit(glue, view, drag);
    if (uris) {
        std::string list;
        for (const auto& uri : *uris) list += uri + "\r\n";
        for (auto& [target, r] : drag.received) {
            GtkSelectionData* copy = gtk_selection_data_copy(r.data);
            gtk_selection_data_set(copy, gtk_selection_data_get_target(copy), 8,
                                   reinterpret_cast<const guchar*>(list.data()), static_cast<gint>(list.size()));
            to_webkit(glue, [&] {
                g_signal_emit_by_name(view, "drag-data-received", drag.context.get(), drag.x, drag.y, copy, r.info,
                                      drag.time);
            });
            gtk_selection_data_free(copy);
        }
    }
    gboolean taken = FALSE;
    to_webkit(glue, [&] {
        g_signal_emit_by_name(view, "drag-drop", drag.context.get(), drag.x, drag.y, drag.time, &taken);
    });
}

// The held leave, if any, now counts: the program hears the exit, and WebKit when the program lets it.
void flush_leave(const std::shared_ptr<WebviewRecord>& r) {
    DropGlue& glue = *r->drop;
    if (glue.leave_source) g_source_remove(std::exchange(glue.leave_source, 0));
    const DragId id = std::exchange(glue.leaving, 0);
    DragState* drag = id ? glue.find(id) : nullptr;
    if (!drag || !r->view) return;
    drag->time = glue.leave_time;
    if (glue.current == id) glue.current = 0;
    bool pass = true;
    if (glue.handlers.exited) {
        Webview view(r);
        pass = glue.handlers.exited(view, id);
    }
    drag = glue.find(id);
    if (!drag || !r->view) return;
    if (pass) leave_webkit(glue, r->view, *drag);
    if (!drag->held) glue.erase(id);
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto r = record_of(data);
    if (!r || !r->drop || r->drop->passing) return FALSE;
    DropGlue& glue = *r->drop;
    if (glue.leaving) flush_leave(r);
    DragState& drag = glue.of(context);
    drag.x = x;
    drag.y = y;
    drag.time = time;
    if (glue.current != drag.id) {
        glue.current = drag.id;
        if (glue.handlers.entered) {
            Webview view(r);
            glue.handlers.entered(view, drag.id);
        }
    }
    return FALSE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data) {
    auto r = record_of(data);
    if (!r || !r->drop || r->drop->passing) return;
    DropGlue& glue = *r->drop;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    DragState* drag = glue.find(context);
    if (!drag) return;
    if (glue.leaving && glue.leaving != drag->id) flush_leave(r);
    glue.leaving = drag->id;
    glue.leave_time = time;
    if (!glue.leave_source)
        glue.leave_source = g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                if (auto r = record_of(data); r && r->drop) {
                    r->drop->leave_source = 0;
                    flush_leave(r);
                }
                return G_SOURCE_REMOVE;
            },
            new WeakView(r), [](gpointer data) { delete static_cast<WeakView*>(data); });
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto r = record_of(data);
    if (!r || !r->drop || r->drop->passing) return FALSE;
    DropGlue& glue = *r->drop;
    g_signal_stop_emission_by_name(widget, "drag-drop");
    DragState& drag = glue.of(context);
    // The leave GTK sent before this drop was no exit.
    if (glue.leaving == drag.id) {
        glue.leaving = 0;
        if (glue.leave_source) g_source_remove(std::exchange(glue.leave_source, 0));
    } else if (glue.leaving) {
        flush_leave(r);
    }
    drag.x = x;
    drag.y = y;
    drag.time = time;
    glue.current = 0;
    const DragId id = drag.id;

    DropOffer offer;
    offer.drag = id;
    offer.from_application = gtk_drag_get_source_widget(context) != nullptr;
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        offer.targets.push_back(atom_name(GDK_POINTER_TO_ATOM(t->data)));
    for (const auto& [target, received] : drag.received)
        if (target == "text/uri-list") {
            const guchar* bytes = gtk_selection_data_get_data(received.data);
            const gint length = gtk_selection_data_get_length(received.data);
            offer.uri_list = bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
        }

    DropDecision decision;
    if (glue.handlers.dropped) {
        Webview view(r);
        decision = glue.handlers.dropped(view, offer);
    }
    // The handler may have ended the drag meanwhile.
    DragState* still = glue.find(id);
    if (!still || !r->view) return TRUE;
    switch (decision.kind) {
    case DropDecision::Kind::Webview:
        drop_into_webkit(glue, r->view, *still, decision.uris);
        glue.erase(id);
        break;
    case DropDecision::Kind::Hold:
        still->held = true;
        break;
    case DropDecision::Kind::Refuse:
        leave_webkit(glue, r->view, *still);
        gtk_drag_finish(context, FALSE, FALSE, time);
        glue.erase(id);
        break;
    }
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint info, guint,
             gpointer user) {
    auto r = record_of(user);
    if (!r || !r->drop || r->drop->passing) return;
    DragState* drag = r->drop->find(context);
    if (!drag) return;
    const std::string target = atom_name(gtk_selection_data_get_target(data));
    // Data the program asked for is the program's alone.
    std::vector<std::function<void(std::optional<std::string>)>> waiting;
    std::erase_if(drag->requests, [&](auto& q) {
        if (q.first != target) return false;
        waiting.push_back(std::move(q.second));
        return true;
    });
    if (!waiting.empty() || std::ranges::find(drag->asked, target) != drag->asked.end()) {
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        const guchar* bytes = gtk_selection_data_get_data(data);
        const gint length = gtk_selection_data_get_length(data);
        std::optional<std::string> value;
        if (length >= 0 && (bytes || length == 0))
            value = std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        for (auto& done : waiting) done(value);
        return;
    }
    if (target != "text/uri-list" && !is_text_target(target)) return;
    std::erase_if(drag->received, [&](auto& entry) {
        if (entry.first != target) return false;
        gtk_selection_data_free(entry.second.data);
        return true;
    });
    drag->received.emplace_back(target, DragState::Received{gtk_selection_data_copy(data), info});
}

// A source that never answers must not hold the drag for ever.
constexpr guint request_limit_seconds = 5;

void give_up_later(const std::shared_ptr<WebviewRecord>& r, DragId drag, const std::string& target) {
    struct Pending {
        WeakView view;
        DragId drag;
        std::string target;
    };
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, request_limit_seconds,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            auto r = p->view.lock();
            DragState* state = r && r->drop ? r->drop->find(p->drag) : nullptr;
            if (!state) return G_SOURCE_REMOVE;
            std::vector<std::function<void(std::optional<std::string>)>> unanswered;
            std::erase_if(state->requests, [&](auto& q) {
                if (q.first != p->target) return false;
                unanswered.push_back(std::move(q.second));
                return true;
            });
            for (auto& done : unanswered) done(std::nullopt);
            return G_SOURCE_REMOVE;
        },
        new Pending{r, drag, target}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

template <class F> void connect(GtkWidget* widget, const char* signal, F callback, const std::shared_ptr<WebviewRecord>& r) {
    g_signal_connect_data(widget, signal, G_CALLBACK(callback), new WeakView(r),
                          [](gpointer data, GClosure*) { delete static_cast<WeakView*>(data); }, GConnectFlags(0));
}

}  // namespace
}  // namespace detail

using detail::with_view;

namespace {
std::expected<void, Error> flat(std::expected<std::expected<void, Error>, Error> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return *r;
}
}  // namespace

std::expected<void, Error> Webview::set_drop_handlers(DropHandlers handlers) const {
    auto r = record_;
    return flat(with_view(r, [&](WebKitWebView* v) -> std::expected<void, Error> {
        if (r->drop) return std::unexpected(Error{"the webview already has drop handlers"});
        if (!r->options.drag_drop) return std::unexpected(Error{"the webview accepts no drops"});
        r->drop = std::make_shared<detail::DropGlue>();
        r->drop->handlers = std::move(handlers);
        auto* widget = GTK_WIDGET(v);
        // Connected as handlers, they run before WebKitWebView's class handlers.
        detail::connect(widget, "drag-motion", detail::on_motion, r);
        detail::connect(widget, "drag-leave", detail::on_leave, r);
        detail::connect(widget, "drag-drop", detail::on_drop, r);
        detail::connect(widget, "drag-data-received", detail::on_data, r);
        return {};
    }));
}

std::expected<void, Error> Webview::perform_held_drop(DragId drag, std::optional<std::vector<std::string>> uris) const {
    auto r = record_;
    return flat(with_view(r, [&](WebKitWebView* v) -> std::expected<void, Error> {
        detail::DragState* held = r->drop ? r->drop->find(drag) : nullptr;
        if (!held || !held->held) return std::unexpected(Error{"no such held drop"});
        detail::drop_into_webkit(*r->drop, v, *held, uris);
        r->drop->erase(drag);
        return {};
    }));
}

std::expected<void, Error> Webview::cancel_held_drop(DragId drag) const {
    auto r = record_;
    return flat(with_view(r, [&](WebKitWebView* v) -> std::expected<void, Error> {
        detail::DragState* held = r->drop ? r->drop->find(drag) : nullptr;
        if (!held || !held->held) return std::unexpected(Error{"no such held drop"});
        detail::leave_webkit(*r->drop, v, *held);
        gtk_drag_finish(held->context.get(), FALSE, FALSE, held->time);
        r->drop->erase(drag);
        return {};
    }));
}

std::expected<void, Error> Webview::request_drag_data(DragId drag, const std::string& target,
                                                      std::function<void(std::optional<std::string>)> done) const {
    auto r = record_;
    return flat(with_view(r, [&](WebKitWebView* v) -> std::expected<void, Error> {
        detail::DragState* state = r->drop ? r->drop->find(drag) : nullptr;
        if (!state) return std::unexpected(Error{"no such drag"});
        GdkAtom atom = gdk_atom_intern(target.c_str(), FALSE);
        GList* offered = gdk_drag_context_list_targets(state->context.get());
        if (!g_list_find(offered, GDK_ATOM_TO_POINTER(atom))) {
            // Never asked of the source: answered from the main loop like any answer.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void(std::optional<std::string>)>*>(data))(std::nullopt);
                    return G_SOURCE_REMOVE;
                },
                new std::function<void(std::optional<std::string>)>(std::move(done)),
                [](gpointer data) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); });
            return {};
        }
        const bool first = std::ranges::none_of(state->requests, [&](const auto& q) { return q.first == target; });
        state->requests.emplace_back(target, std::move(done));
        if (std::ranges::find(state->asked, target) == state->asked.end()) state->asked.push_back(target);
        if (first) {
            // GTK hands the widget only data of types in its target list.
            GtkTargetList* list = gtk_drag_dest_get_target_list(GTK_WIDGET(v));
            if (list && !gtk_target_list_find(list, atom, nullptr)) gtk_target_list_add(list, atom, 0, detail::requested_info);
            gtk_drag_get_data(GTK_WIDGET(v), state->context.get(), atom, state->time);
            detail::give_up_later(r, drag, target);
        }
        return {};
    }));
}

}  // namespace velloro::framework
