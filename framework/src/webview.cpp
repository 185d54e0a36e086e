// webview.cpp — WebKitWebView behind the Webview handle: settings, stores, policy and load signals.
#include <libintl.h>

#include <fmt/format.h>

#include "core.hpp"

namespace velloro::framework {

// Runs the WebKit side of each webview: it builds the views, caches the web contexts that hold
// their data, and turns GTK and WebKit signals into calls to the program's handlers. build_webview
// fills a WebviewRecord and connects the signal handlers, which hold the record weakly and reach
// its window or app through the registry. Each load started here writes its URL to own_load first;
// on_decide_policy matches it to recognise a main-frame load and notes the answer in decided_main,
// so that the response is not put to the handler again. New-window requests lead back into
// build_webview through open_new_window, and downloads are followed per web context. The public
// Webview methods at the end act on the same record, mostly through with_view.
NewWindowResponse NewWindowResponse::deny() { return {}; }

// Both option sets move into shared storage, so copies of one response point at the same objects:
// a change made through one copy shows in the others. The failure handler is kept for errors that
// arise after the program has given its answer.
NewWindowResponse NewWindowResponse::create(WindowOptions window, WebviewOptions webview,
                                            std::function<void(const Error&)> on_failure) {
    NewWindowResponse r;
    r.window = std::make_shared<WindowOptions>(std::move(window));
    r.webview = std::make_shared<WebviewOptions>(std::move(webview));
    r.on_failure = std::move(on_failure);
    return r;
}

namespace detail {
namespace {

using WeakView = std::weak_ptr<WebviewRecord>;

// Every signal connection gets a heap-allocated weak pointer of its own as user data. A strong one
// would let the view's closures keep the record alive.
WeakView* weak(const std::shared_ptr<WebviewRecord>& r) { return new WeakView(r); }
// GLib calls this when the closure is released, on disconnection or when the instance dies, so
// each WeakView is freed exactly once.
void drop_weak(gpointer data, GClosure*) { delete static_cast<WeakView*>(data); }
// Null once the record is gone; handlers test for that before they touch anything. The returned
// pointer also keeps the record alive for the rest of the handler, even if a program callback
// drops other references.
std::shared_ptr<WebviewRecord> lock(gpointer data) { return static_cast<WeakView*>(data)->lock(); }

// G_CALLBACK erases the callback's type, so the compiler cannot check it against the signal: the
// parameters and return type must match what the signal emits, with gpointer data last.
template <class F>
void connect(gpointer instance, const char* signal, F callback, const std::shared_ptr<WebviewRecord>& r) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), weak(r), drop_weak, GConnectFlags(0));
}

// The mutex pairs with the one taken in Webview::url(), which reads this cached copy instead of
// asking the view. A null URI is stored as an empty string.
void set_url(WebviewRecord& r, const char* uri) {
    std::lock_guard lock(r.url_mutex);
    r.url = uri ? uri : "";
}

// Looks the window up by label at each call, since the record keeps no pointer to it. Null means
// that the app is gone or that no such window is registered. The result is a shared pointer, so it
// stays usable after the registry lock is released.
std::shared_ptr<WindowRecord> window_of(const WebviewRecord& r) {
    auto core = r.app.lock();
    if (!core) return nullptr;
    std::lock_guard lock(core->registry_mutex);
    auto it = core->windows.find(r.window_label);
    return it == core->windows.end() ? nullptr : it->second;
}

void on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
    if (auto r = lock(data)) set_url(*r, webkit_web_view_get_uri(view));
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto r = lock(data);
    // GDK also sends separate double- and triple-press events for the same clicks; only the plain
    // press is recorded.
    if (!r || event->type != GDK_BUTTON_PRESS) return FALSE;
    if (auto w = window_of(*r)) {
        // The press is kept on the window's record, with root coordinates cut to whole pixels, so
        // that it can still be used after this event has been handled.
        w->have_press = true;
        w->press_button = event->button;
        w->press_x_root = static_cast<gint>(event->x_root);
        w->press_y_root = static_cast<gint>(event->y_root);
        w->press_time = event->time;
    }
    // FALSE lets the event travel on, so the page still receives its click.
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto r = lock(data);
    if (!r) return;
    const char* uri = webkit_web_view_get_uri(view);
    // The URL is refreshed at every load stage, besides the notify::uri signal, so a page-load
    // handler that calls url() sees the address it is being told about.
    set_url(*r, uri);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // Whatever we started has been decided by now; a stale entry must not pass for a later frame load.
        r->own_load.clear();
        r->decided_main.clear();
    }
    // This test comes after the bookkeeping above, which navigation decisions need even when no
    // page-load handler is set.
    if (!r->options.on_page_load) return;
    Webview handle(r);
    // Reported once the load is committed: a navigation refused at its response never started.
    if (event == WEBKIT_LOAD_COMMITTED) r->options.on_page_load(handle, PageLoadEvent::Started, uri ? uri : "");
    else if (event == WEBKIT_LOAD_FINISHED) r->options.on_page_load(handle, PageLoadEvent::Finished, uri ? uri : "");
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto r = lock(data);
    // Without a handler the title is not read at all; with one, a null title is reported as an
    // empty string.
    if (!r || !r->options.on_title) return;
    const char* title = webkit_web_view_get_title(view);
    Webview handle(r);
    r->options.on_title(handle, title ? title : "");
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto r = lock(data);
    if (!r) return;
    auto core = r->app.lock();
    if (!core || !core->on_terminated) return;
    // Crash and memory limit are matched by name; any other reason is reported as TerminatedByApi.
    TerminationReason why = reason == WEBKIT_WEB_PROCESS_CRASHED ? TerminationReason::Crashed
                            : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? TerminationReason::ExceededMemoryLimit
                                                                                 : TerminationReason::TerminatedByApi;
    App app(core);
    Webview handle(r);
    core->on_terminated(app, handle, why);
}

// Translates WebKit's enum into the framework's own; a value not listed, including one a newer
// WebKit might add, becomes Other.
NavigationType navigation_type(WebKitNavigationType t) {
    switch (t) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::LinkClicked;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::FormSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::BackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::Reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::FormResubmitted;
        default: return NavigationType::Other;
    }
}

// Returns the part before the first colon, as a view into the caller's string: "data:text/plain,x"
// gives "data". Without a colon the result is empty, which matches none of the schemes compared
// below. The view must not outlive the string passed in.
std::string_view scheme_of(std::string_view url) {
    auto colon = url.find(':');
    return colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
}

// Tells whether a load will come back as a response decision, where the frame is known. http and
// https compare without regard to case, while app_scheme must match exactly. The scheme is copied
// to a string because g_ascii_strcasecmp needs a terminating null, which a view does not promise.
bool yields_response(std::string_view url) {
    auto scheme = scheme_of(url);
    return g_ascii_strcasecmp(std::string(scheme).c_str(), "http") == 0 ||
           g_ascii_strcasecmp(std::string(scheme).c_str(), "https") == 0 || scheme == app_scheme;
}

// These schemes load without a response decision and usually fill a frame, so on_decide_policy
// takes them as frame contents unless own_load or a hint has already claimed the URL.
bool frame_content_scheme(std::string_view url) {
    std::string scheme(scheme_of(url));
    for (const char* s : {"about", "data", "blob", "javascript"})
        if (g_ascii_strcasecmp(scheme.c_str(), s) == 0) return true;
    return false;
}

// A missing request or URI becomes an empty string. The callers can then compare and store the
// result without null checks, and an empty one never matches own_load, which is tested for
// emptiness first.
std::string request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// Builds the window for an accepted new-window request around a view related to the requester; nothing
// once the application is exiting.
std::expected<std::shared_ptr<WebviewRecord>, Error> build_new_window(const std::shared_ptr<WebviewRecord>& parent,
                                                                      const NewWindowResponse& response,
                                                                      WebKitWebView* parent_view) {
    auto core = parent->app.lock();
    // A null record inside a successful result means that nothing was built and nothing went
    // wrong, so open_new_window returns it without calling the failure handler.
    if (!core || core->exiting) return nullptr;
    // The options are copied because both are consumed by the builders below, while the response
    // stays with the caller.
    WindowOptions window = *response.window;
    WebviewOptions webview = *response.webview;
    {
        std::lock_guard lock(core->registry_mutex);
        // The label serves the window and its main webview alike, so it must be free in both maps.
        // The lock covers just this test and is released before the builders run.
        if (core->windows.contains(window.label) || core->webviews.contains(window.label))
            return std::unexpected(Error{fmt::format("a window with label `{}` already exists", window.label)});
    }
    // Any label the program set in the webview options is replaced by the window's, which keeps
    // the two registry entries under one name.
    webview.label = window.label;
    // A non-null parent_view makes the new view related to it, sharing its process and store; null
    // gives it a context chosen from its own data store. The final false marks a window's main
    // webview, not a child.
    auto view = build_webview(core, std::move(webview), window.label, parent_view, false);
    if (!view)
        return std::unexpected(Error{fmt::format("could not create the new window's webview: {}", view.error().message)});
    auto record = build_window(core, std::move(window), *view);
    if (!record) return std::unexpected(Error{fmt::format("could not create the new window: {}", record.error().message)});
    return *view;
}

// The new window, or nothing; a failure goes to the answer's own handler.
std::shared_ptr<WebviewRecord> open_new_window(const std::shared_ptr<WebviewRecord>& parent,
                                               const NewWindowResponse& response, WebKitWebView* parent_view) {
    auto built = build_new_window(parent, response, parent_view);
    // This covers both outcomes without an error: a new record, or null because the app is gone or
    // exiting.
    if (built) return *built;
    if (response.on_failure) response.on_failure(built.error());
    else std::fprintf(stderr, "%s\n", built.error().message.c_str());
    return nullptr;
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto r = lock(data);
    if (!r) return;
    auto w = window_of(*r);
    if (!w || !w->window) return;
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(props, &geometry);
    // Size and position are applied separately, and zeros count as not asked for. A page that asks
    // for 400 by 300 and no position gets a resize, and the window stays where it was placed.
    if (geometry.width > 0 && geometry.height > 0) gtk_window_resize(w->window, geometry.width, geometry.height);
    if (geometry.x != 0 || geometry.y != 0) gtk_window_move(w->window, geometry.x, geometry.y);
    // The window was built hidden by on_create, which put the program's own choice back into
    // options.visible. A window meant to stay hidden is still sized and moved, but not shown here.
    if (w->options.visible) {
        gtk_widget_show(GTK_WIDGET(w->window));
        if (w->options.focused) gtk_window_present(w->window);
    }
}

// The window of a window.open() answered with a process of its own. WebKit takes only a related view
// as the answer, so a related view that loads nothing takes the request, passes on the size and
// position the page asked for, and is dropped; the window is unrelated and loads the URL itself.
struct OwnProcessProbe {
    std::weak_ptr<WebviewRecord> parent;
    NewWindowResponse response;
    std::string url;
    GtkWidget* probe = nullptr;  // owned
};

// Ignoring the decision cancels the load, and TRUE tells WebKit that it has been dealt with, so
// the default handling does not run.
gboolean refuse_every_load(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType, gpointer) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_probe_ready(WebKitWebView* view, gpointer data) {
    auto* state = static_cast<OwnProcessProbe*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    // The requester may have closed while the probe was waiting. No window is opened then, but the
    // cleanup below still runs.
    if (auto parent = state->parent.lock()) {
        NewWindowResponse response = state->response;
        if (geometry.width > 0 && geometry.height > 0) response.window->inner_size = {geometry.width, geometry.height};
        if (geometry.x != 0 || geometry.y != 0) response.window->position = Position{geometry.x, geometry.y};
        // The null parent view is what makes the window unrelated to the requester.
        if (auto created = open_new_window(parent, response, nullptr)) {
            // Set before the load starts, so the new view's policy handler sees it as a main-frame
            // load instead of a tentative one.
            created->own_load = state->url;
            webkit_web_view_load_uri(created->view, state->url.c_str());
        }
    }
    // Not from inside its own signal.
    post_main([state] {
        gtk_widget_destroy(state->probe);
        // This gives up the reference taken with g_object_ref_sink; destroying the widget alone
        // would not release it. The state goes last because both lines above read the probe from
        // it.
        g_object_unref(state->probe);
        delete state;
    });
}

GtkWidget* answer_with_own_process(const std::shared_ptr<WebviewRecord>& r, NewWindowResponse response,
                                   WebKitWebView* view, std::string url) {
    // The probe gets bare settings and an empty content manager of its own, so that neither page
    // scripts nor the framework's scripts run in it.
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), FALSE);
    GObjectPtr<WebKitUserContentManager> empty(webkit_user_content_manager_new());
    GtkWidget* probe = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, "settings", settings.get(),
                                               "user-content-manager", empty.get(), nullptr));
    // A new widget starts with a floating reference. Sinking it makes the state the owner, so the
    // probe lives until on_probe_ready has finished with it, whatever WebKit does with its own
    // reference.
    g_object_ref_sink(probe);
    // The state belongs to the probe's ready-to-show handler, which deletes it; no closure
    // notifier is attached to free it elsewhere.
    auto* state = new OwnProcessProbe{r, std::move(response), std::move(url), probe};
    g_signal_connect(probe, "decide-policy", G_CALLBACK(refuse_every_load), nullptr);
    g_signal_connect(probe, "ready-to-show", G_CALLBACK(on_probe_ready), state);
    return probe;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto r = lock(data);
    // Null tells WebKit that no view was made, so the page's request to open a window fails.
    if (!r || !r->options.on_new_window) return nullptr;
    Webview handle(r);
    NewWindowRequest request{request_uri(action), true};
    NewWindowResponse response = r->options.on_new_window(handle, request);
    if (!response.allowed()) return nullptr;
    // The response is moved away here, while the URL is copied from the request, so neither
    // argument depends on the order in which they are evaluated.
    if (response.own_process) return answer_with_own_process(r, std::move(response), view, request.url);
    // WebKit loads the URL into the returned view and asks to show it when ready.
    bool visible = response.window->visible;
    // The window must stay hidden until the page's requested geometry is known; on_ready_to_show
    // applies that first and then shows the window if the program wanted it visible.
    response.window->visible = false;
    auto created = open_new_window(r, response, view);
    if (!created) return nullptr;
    // Restores the choice saved above in the built window's own options, where on_ready_to_show
    // reads it.
    if (auto w = window_of(*created)) w->options.visible = visible;
    // Entries of closed popups are cleared whenever a new one is added, so the list does not grow
    // with every popup ever opened.
    std::erase_if(r->popups, [](const auto& p) { return p.expired(); });
    r->popups.push_back(created);
    connect(created->view, "ready-to-show", on_ready_to_show, created);
    return GTK_WIDGET(created->view);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto r = lock(data);
    if (!r) return FALSE;
    Webview handle(r);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // FALSE leaves the decision to WebKit's default. No bookkeeping is needed then, as the
        // response branch makes the same test before it reads decided_main.
        if (!r->options.on_navigation) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        NavigationRequest request;
        request.url = request_uri(action);
        request.is_user_gesture = webkit_navigation_action_is_user_gesture(action);
        request.is_redirect = webkit_navigation_action_is_redirect(action);
        request.type = navigation_type(webkit_navigation_action_get_navigation_type(action));
        // The action does not say which frame it is for. Our own loads and the links and forms the top
        // document reported are main-frame ones; other loads that get a response are decided there,
        // where WebKit tells the main frame apart; the rest (about:, data:, blob:, javascript:) are
        // frame contents unless we started them.
        if (!r->own_load.empty() && request.url == r->own_load) {
            r->own_load.clear();
            r->decided_main = request.url;
            request.is_main_frame = true;
        } else if (take_main_frame_hint(*r, request.url)) {
            r->decided_main = request.url;
            request.is_main_frame = true;
        } else if (yields_response(request.url)) {
            // Not known to be the main frame's: what the main frame would be told decides whether its
            // request must be stopped should it turn out to be the main frame's; a frame's load goes on.
            request.tentative = true;
            // The answer does not change what happens to this action, which goes on either way. A
            // refusal is passed to refuse_to_main_frame, and if the request proves to be the main
            // frame's, on_user_message asks the handler again.
            if (r->options.on_navigation(handle, request) != NavigationDecision::Allow) refuse_to_main_frame(view, request.url);
            webkit_policy_decision_use(decision);
            return TRUE;
        } else {
            // Schemes that give no response must be settled here. A "data:" URL is taken as frame
            // contents, while an unlisted scheme such as "mailto:" counts as the main frame's.
            request.is_main_frame = !frame_content_scheme(request.url);
        }
        if (r->options.on_navigation(handle, request) == NavigationDecision::Allow) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (!r->options.on_navigation) return FALSE;
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIRequest* req = webkit_response_policy_decision_get_request(response);
        NavigationRequest request;
        request.url = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
        request.is_main_frame = webkit_response_policy_decision_is_main_frame_main_resource(response);
        // The handler has already allowed this main-frame URL at its action, so it is not asked
        // twice. After a redirect the URL differs from decided_main, the test fails, and the
        // handler is asked about the final address.
        if (request.is_main_frame && !r->decided_main.empty() && request.url == r->decided_main) {
            r->decided_main.clear();
            return FALSE;
        }
        // A main-frame response with another URL makes the remembered decision stale. A response
        // for a frame leaves it alone, since the main frame's own may still be on its way.
        if (request.is_main_frame) r->decided_main.clear();
        if (r->options.on_navigation(handle, request) == NavigationDecision::Allow) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        std::string url = request_uri(action);
        // The decision itself cannot carry a window: refuse it and open our own.
        webkit_policy_decision_ignore(decision);
        // TRUE even without a handler: the decision has already been ignored above and must not
        // reach the default handling as well.
        if (!r->options.on_new_window) return TRUE;
        NewWindowResponse response = r->options.on_new_window(handle, NewWindowRequest{url, false});
        if (!response.allowed()) return TRUE;
        if (auto created = open_new_window(r, response, response.own_process ? nullptr : view)) {
            // No view is handed back to WebKit on this path, so the load has to be started here,
            // unlike in on_create. Marking it as our own comes first, so that the policy handler
            // recognises it.
            created->own_load = url;
            webkit_web_view_load_uri(created->view, url.c_str());
        }
        return TRUE;
    }
    return FALSE;
}

// The web process stopped the main frame's request for a URL refused to the main frame: decided again,
// now for the main frame. Allowed by now, it is loaded as our own.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    auto url = refused_main_frame_url(message);
    // FALSE leaves a message that is not about a refused URL to other handlers. From here on the
    // message is ours, so TRUE is returned even when nothing is loaded.
    if (!url) return FALSE;
    auto r = lock(data);
    if (!r || !r->options.on_navigation) return TRUE;
    Webview handle(r);
    NavigationRequest request;
    request.url = *url;
    if (r->options.on_navigation(handle, request) == NavigationDecision::Allow) {
        // The load goes through on_decide_policy again, where this mark makes it a main-frame
        // navigation and the handler is asked once more at its action.
        r->own_load = *url;
        webkit_web_view_load_uri(view, url->c_str());
    }
    return TRUE;
}

// One media request can cover both devices, so the combined case is tested before the single ones;
// otherwise a page asking for both would be reported as asking for the microphone alone. Types not
// listed become Other.
PermissionKind permission_kind(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        bool audio = webkit_user_media_permission_is_for_audio_device(media);
        bool video = webkit_user_media_permission_is_for_video_device(media);
        if (audio && video) return PermissionKind::MicrophoneAndCamera;
        if (audio) return PermissionKind::Microphone;
        if (video) return PermissionKind::Camera;
        return PermissionKind::Other;
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Geolocation;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notification;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::Clipboard;
    return PermissionKind::Other;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto r = lock(data);
    if (!r || !r->options.on_permission) return FALSE;
    Webview handle(r);
    switch (r->options.on_permission(handle, permission_kind(request))) {
        case PermissionDecision::Allow: webkit_permission_request_allow(request); return TRUE;
        case PermissionDecision::Deny: webkit_permission_request_deny(request); return TRUE;
        // FALSE without answering the request hands it to WebKit's default handling. The other two
        // cases must answer before they return TRUE, or the page would be left waiting.
        case PermissionDecision::Default: return FALSE;
    }
    return FALSE;
}

// Requests with equal keys share one web context, and with it cookies and storage. The prefix
// keeps a directory and an ephemeral key of the same text apart. An identified store uses the
// persistent prefix, so naming its directory directly leads to the same context.
std::string store_key(const DataStore& store) {
    switch (store.kind) {
        case DataStore::Kind::Default: return "default";
        case DataStore::Kind::Persistent: return "persistent:" + store.directory.string();
        case DataStore::Kind::Ephemeral: return "ephemeral:" + store.key;
        case DataStore::Kind::Identified: return "persistent:" + identified_store_directory(store.identifier).string();
    }
    return "default";
}

// Declared ahead because web_context_for calls it, while its definition stays with the download
// handlers further down.
void connect_downloads(const std::shared_ptr<AppCore>& core, WebKitWebContext* context);

}  // namespace

WebKitWebContext* web_context_for(const std::shared_ptr<AppCore>& core, const DataStore& requested) {
    DataStore store = requested;
    // The request is first reduced to a persistent or an ephemeral store, the two kinds the code
    // below can build. The default becomes persistent when the app has a data directory and
    // ephemeral otherwise.
    if (store.kind == DataStore::Kind::Default) {
        if (core->context.data_directory) store = DataStore::persistent(*core->context.data_directory);
        else store = DataStore::ephemeral("");
    } else if (store.kind == DataStore::Kind::Identified) {
        store = DataStore::persistent(identified_store_directory(store.identifier));
        // Its cookies are the user's secrets: only the user may enter it.
        g_mkdir_with_parents(store.directory.c_str(), 0700);
    }
    std::string key = store_key(store);
    // The default store keeps a fixed key whichever kind it was reduced to, so every default
    // request finds the same context.
    if (requested.kind == DataStore::Kind::Default) key = "default";
    auto it = core->web_contexts.find(key);
    if (it != core->web_contexts.end()) return it->second.get();

    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (store.kind == DataStore::Kind::Persistent) {
        // Data and cache get separate subdirectories of the store. The cookie file has to be named
        // explicitly, because WebKit keeps cookies in memory until persistent storage is set.
        auto data = (store.directory / "data").string(), cache = (store.directory / "cache").string();
        manager.reset(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                              data.c_str(), "base-cache-directory", cache.c_str(), nullptr)));
        auto cookies = (store.directory / "data" / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
        manager.reset(webkit_website_data_manager_new_ephemeral());
    }
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
    // This is the leanest of WebKit's cache models, trading repeat-visit speed for lower memory
    // use.
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // These run once per context, before any view can use it. A cached context returns earlier, so
    // the scheme and the download signal are not registered twice.
    register_app_scheme(core, context.get());
    install_navigation_guard(context.get());
    connect_downloads(core, context.get());
    // The pointer is taken before the move below empties context. The map owns the object, and
    // callers receive a borrowed pointer.
    auto* raw = context.get();
    core->web_contexts.emplace(key, std::move(context));
    return raw;
}

namespace {

// Carries one download's facts from signal to signal. It hangs on the WebKitDownload and is freed
// with it, and it holds the webview weakly so that a running download does not keep a closed
// view's record alive.
struct DownloadState {
    std::uint64_t id = 0;
    std::weak_ptr<WebviewRecord> webview;
    std::string url;
    std::optional<std::filesystem::path> destination;
    std::optional<std::string> error;
};

// WebKit hands over a bare view, so the registry is searched for the record that holds it. Null
// means no view, or one that is not registered.
std::shared_ptr<WebviewRecord> record_for(const std::shared_ptr<AppCore>& core, WebKitWebView* view) {
    if (!view) return nullptr;
    std::lock_guard lock(core->registry_mutex);
    for (auto& [label, r] : core->webviews)
        if (r->view == view) return r;
    return nullptr;
}

DownloadState* state_of(WebKitDownload* d) {
    return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(d), "velloro-download"));
}

// Asks the program where the file should go. A closed webview or an answer without a destination
// cancels the download; TRUE is returned in each case because the question has been settled.
gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer) {
    auto* s = state_of(d);
    auto r = s ? s->webview.lock() : nullptr;
    if (!r) {
        webkit_download_cancel(d);
        return TRUE;
    }
    DownloadRequest request{s->id, s->url, suggested ? suggested : "", std::nullopt};
    if (WebKitURIResponse* resp = webkit_download_get_response(d))
        if (const char* mime = webkit_uri_response_get_mime_type(resp)) request.mime_type = mime;
    Webview handle(r);
    // Called without a null test because on_download_started refuses the download, and connects no
    // handlers, when this callback is missing.
    auto decision = r->options.downloads.requested(handle, request);
    if (!decision.destination) {
        webkit_download_cancel(d);
        return TRUE;
    }
    // Remembered for the finished report, which has no other source for the path.
    s->destination = decision.destination;
    webkit_download_set_destination(d, decision.destination->c_str());
    return TRUE;
}

void on_received_data(WebKitDownload* d, guint64, gpointer) {
    auto* s = state_of(d);
    auto r = s ? s->webview.lock() : nullptr;
    if (!r || !r->options.downloads.progress) return;
    DownloadProgress p{s->id, s->url, webkit_download_get_received_data_length(d), std::nullopt};
    // A length of zero means that the server announced none, so the total stays empty and the
    // program can tell an unknown size from a known one.
    if (WebKitURIResponse* resp = webkit_download_get_response(d))
        if (guint64 total = webkit_uri_response_get_content_length(resp)) p.total = total;
    Webview handle(r);
    r->options.downloads.progress(handle, p);
}

void on_download_failed(WebKitDownload* d, GError* error, gpointer) {
    // Only notes the message. A stored error is also what marks the download as unsuccessful in
    // the finished report, so a null GError still needs a text.
    if (auto* s = state_of(d)) s->error = error ? error->message : "download failed";
}

// `failed` is always followed by `finished`: report once, from here.
void on_download_finished(WebKitDownload* d, gpointer) {
    auto* s = state_of(d);
    auto r = s ? s->webview.lock() : nullptr;
    if (!r || !r->options.downloads.finished) return;
    // Success is simply the absence of a stored error. A download cancelled before a destination
    // was chosen is reported with an error and no path.
    DownloadFinished f{s->id, s->url, s->destination, !s->error, s->error, webkit_download_get_received_data_length(d),
                       std::nullopt};
    if (WebKitURIResponse* resp = webkit_download_get_response(d)) {
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(resp);
        const char* coding = headers ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
        // A decoded body has another length than the one the response announced.
        if (!coding || g_ascii_strcasecmp(coding, "identity") == 0)
            if (guint64 length = webkit_uri_response_get_content_length(resp)) f.expected = length;
    }
    Webview handle(r);
    r->options.downloads.finished(handle, f);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
    if (!core) return;
    auto r = record_for(core, webkit_download_get_web_view(download));
    if (!r || !r->options.downloads.requested) {
        // Nobody asked for downloads from this view: refuse rather than write anywhere.
        webkit_download_cancel(download);
        return;
    }
    // The counter is shared by all contexts, so an id is unique within the process, and numbering
    // starts at 1.
    static std::atomic<std::uint64_t> next_id{1};
    auto* state = new DownloadState{next_id.fetch_add(1), r, "", std::nullopt, std::nullopt};
    WebKitURIRequest* request = webkit_download_get_request(download);
    if (request && webkit_uri_request_get_uri(request)) state->url = webkit_uri_request_get_uri(request);
    // The key must be the one state_of reads. The destroy function ties the state's life to the
    // download, so no handler has to free it, and it is still there when finished arrives.
    g_object_set_data_full(G_OBJECT(download), "velloro-download", state,
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    // An existing file at the chosen path makes the download fail instead of being replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "received-data", G_CALLBACK(on_received_data), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

void connect_downloads(const std::shared_ptr<AppCore>& core, WebKitWebContext* context) {
    // The app owns the contexts through web_contexts, so a strong pointer here would form a cycle
    // and neither would ever be freed. The closure's notifier deletes the weak pointer.
    g_signal_connect_data(context, "download-started", G_CALLBACK(on_download_started),
                          new std::weak_ptr<AppCore>(core),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<AppCore>*>(data); },
                          GConnectFlags(0));
}

}  // namespace

std::expected<std::shared_ptr<WebviewRecord>, Error> build_webview(const std::shared_ptr<AppCore>& core,
                                                                   WebviewOptions options,
                                                                   const std::string& window_label,
                                                                   WebKitWebView* related, bool child) {
    auto r = std::make_shared<WebviewRecord>();
    r->label = options.label;
    r->window_label = window_label;
    r->app = core;
    r->child = child;

    // Settings and content manager are created fresh for each view, so that changing one view's
    // user agent or scripts leaves the others alone.
    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_javascript(settings.get(), options.javascript);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), options.window_open);
    webkit_settings_set_enable_developer_extras(settings.get(), options.devtools);
    if (options.user_agent) webkit_settings_set_user_agent(settings.get(), options.user_agent->c_str());
    GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());

    GtkWidget* widget;
    if (related) {
        // Shares the requester's process and store, but not its settings or scripts.
        widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings.get(),
                                         "user-content-manager", ucm.get(), nullptr));
    } else {
        // Only an unrelated view uses options.data_store; a related one takes its store from the
        // view it is related to.
        WebKitWebContext* context = web_context_for(core, options.data_store);
        widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(),
                                         "user-content-manager", ucm.get(), nullptr));
    }
    auto* view = WEBKIT_WEB_VIEW(widget);
    r->view = view;

    // The bridge, the hints and the program's scripts are all added before the first load below,
    // so they are in place for the first document.
    if (options.invoke) install_bridge(r, ucm.get());
    // Scripts of ours in a view without JavaScript could never run: its content manager stays empty.
    if (options.javascript) install_navigation_hints(r, ucm.get());
    for (const auto& script : options.scripts) {
        UserScriptPtr s(webkit_user_script_new(
            script.source.c_str(),
            script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(ucm.get(), s.get());
    }
    if (!options.drag_drop) gtk_drag_dest_unset(widget);
    // WebKit starts at 1.0, so the call is needed only for another value.
    if (options.zoom != 1.0) webkit_web_view_set_zoom_level(view, options.zoom);
    if (options.transparent) {
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }

    // A widget receives only the event types in its mask, so button presses are requested before
    // the handler is connected.
    gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK);
    connect(widget, "button-press-event", on_button_press, r);
    connect(view, "notify::uri", on_uri, r);
    connect(view, "load-changed", on_load_changed, r);
    connect(view, "notify::title", on_title, r);
    connect(view, "web-process-terminated", on_terminated, r);
    connect(view, "decide-policy", on_decide_policy, r);
    connect(view, "user-message-received", on_user_message, r);
    connect(view, "create", on_create, r);
    connect(view, "permission-request", on_permission, r);

    // Copied first because the next line moves the options into the record, after which the local
    // ones must not be read.
    std::string url = options.url;
    r->options = std::move(options);
    r->alive = true;
    // A related view is left empty: WebKit loads it after on_create, or the caller does so itself.
    // The handlers and options are in place by now, so even this first load is put to the
    // program's navigation handler.
    if (!related && !url.empty()) {
        r->own_load = url;
        webkit_web_view_load_uri(view, url.c_str());
    }
    return r;
}

// Marks the record as closed and takes it out of the registry. Handles may still hold the record
// afterwards; the cleared alive flag is what is_alive() and url() report to them.
void webview_gone(const std::shared_ptr<WebviewRecord>& record) {
    record->view = nullptr;
    record->alive = false;
    // The program's drop handlers may hold this webview's handle.
    record->drop.reset();
    if (auto core = record->app.lock()) {
        std::lock_guard lock(core->registry_mutex);
        auto it = core->webviews.find(record->label);
        // The label may already belong to a newer webview, so the entry is erased only if it still
        // holds this very record.
        if (it != core->webviews.end() && it->second == record) core->webviews.erase(it);
    }
}

}  // namespace detail

using detail::with_view;

const std::string& Webview::label() const { return record_->label; }
const std::string& Webview::window_label() const { return record_->window_label; }
bool Webview::is_alive() const { return record_->alive; }

std::expected<std::string, Error> Webview::url() const {
    // Tested because the cached URL outlives the view; without it a closed webview would go on
    // reporting its last address.
    if (!record_->alive) return std::unexpected(Error{fmt::format("the webview `{}` is closed", record_->label)});
    std::lock_guard lock(record_->url_mutex);
    return record_->url;
}

std::expected<void, Error> Webview::load_url(const std::string& url) const {
    auto r = record_;
    return with_view(r, [&](WebKitWebView* v) {
        // Must come before the load call, so that the policy handler finds the mark when the
        // navigation action arrives.
        r->own_load = url;
        webkit_web_view_load_uri(v, url.c_str());
    });
}
std::expected<void, Error> Webview::reload() const {
    auto r = record_;
    return with_view(r, [&](WebKitWebView* v) {
        const char* uri = webkit_web_view_get_uri(v);
        // A reload is a load of ours too, so the current address is marked. With no page loaded
        // the mark is empty, which the policy handler treats as no mark.
        r->own_load = uri ? uri : "";
        webkit_web_view_reload(v);
    });
}
std::expected<bool, Error> Webview::can_go_back() const {
    return with_view(record_, [](WebKitWebView* v) -> bool { return webkit_web_view_can_go_back(v); });
}
std::expected<bool, Error> Webview::can_go_forward() const {
    return with_view(record_, [](WebKitWebView* v) -> bool { return webkit_web_view_can_go_forward(v); });
}
namespace {
// A step through the history is a load we start: the navigation handler decides it at its action.
void step_history(const std::shared_ptr<detail::WebviewRecord>& r, WebKitWebView* v, bool back) {
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(v);
    WebKitBackForwardListItem* item =
        back ? webkit_back_forward_list_get_back_item(list) : webkit_back_forward_list_get_forward_item(list);
    // At either end of the history there is nothing to go to. Returning here leaves own_load
    // untouched, and the caller still reports success.
    if (!item) return;
    const char* uri = webkit_back_forward_list_item_get_uri(item);
    // The target's address is taken from the history item, since the view still reports the page
    // it is leaving.
    r->own_load = uri ? uri : "";
    webkit_web_view_go_to_back_forward_list_item(v, item);
}
}  // namespace
std::expected<void, Error> Webview::go_back() const {
    auto r = record_;
    return with_view(r, [&](WebKitWebView* v) { step_history(r, v, true); });
}
std::expected<void, Error> Webview::go_forward() const {
    auto r = record_;
    return with_view(r, [&](WebKitWebView* v) { step_history(r, v, false); });
}
std::expected<void, Error> Webview::eval(const std::string& script) const {
    return with_view(record_, [&](WebKitWebView* v) {
        // The length is passed explicitly, so the script is not cut at an embedded null character.
        // No callback is given: the result, and any error the script raises, is dropped.
        webkit_web_view_evaluate_javascript(v, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}
std::expected<void, Error> Webview::set_zoom(double factor) const {
    // Written as a negation so that NaN is rejected along with zero and negative factors; a test
    // for factor <= 0 would let NaN through.
    if (!(factor > 0)) return std::unexpected(Error{"the zoom factor must be positive"});
    return with_view(record_, [&](WebKitWebView* v) { webkit_web_view_set_zoom_level(v, factor); });
}
std::expected<double, Error> Webview::zoom() const {
    return with_view(record_, [](WebKitWebView* v) { return webkit_web_view_get_zoom_level(v); });
}
std::expected<void, Error> Webview::set_user_agent(const std::string& ua) const {
    return with_view(record_, [&](WebKitWebView* v) { webkit_settings_set_user_agent(webkit_web_view_get_settings(v), ua.c_str()); });
}
std::expected<std::string, Error> Webview::user_agent() const {
    return with_view(record_, [](WebKitWebView* v) {
        const char* ua = webkit_settings_get_user_agent(webkit_web_view_get_settings(v));
        return std::string(ua ? ua : "");
    });
}
std::expected<void, Error> Webview::set_bounds(const Rect& bounds) const {
    auto r = record_;
    // A window's main webview is refused before anything is stored.
    if (!r->child) return std::unexpected(Error{"only child webviews have bounds of their own"});
    return with_view(r, [&](WebKitWebView* v) {
        // The bounds are only recorded here; the queued resize makes GTK lay out the widget again.
        r->options.bounds = bounds;
        gtk_widget_queue_resize(GTK_WIDGET(v));
    });
}
std::expected<void, Error> Webview::set_visible(bool visible) const {
    return with_view(record_, [&](WebKitWebView* v) { gtk_widget_set_visible(GTK_WIDGET(v), visible); });
}
std::expected<void, Error> Webview::focus() const {
    return with_view(record_, [](WebKitWebView* v) { gtk_widget_grab_focus(GTK_WIDGET(v)); });
}
std::expected<void, Error> Webview::close() const {
    // This local copy keeps the record alive while the window's child list and the registry drop
    // theirs.
    auto r = record_;
    if (!r->child) return std::unexpected(Error{"a window's main webview closes with its window"});
    // The widget is destroyed first, and on failure the bookkeeping is left as it was. Only then
    // does the record leave the window's children and the registry.
    auto result = with_view(r, [&](WebKitWebView* v) { gtk_widget_destroy(GTK_WIDGET(v)); });
    if (!result) return result;
    if (auto w = detail::window_of(*r)) std::erase(w->children, r);
    detail::webview_gone(r);
    return {};
}
std::expected<void, Error> Webview::terminate_web_process() const {
    return with_view(record_, webkit_web_view_terminate_web_process);
}
std::expected<void, Error> Webview::clear_browsing_data() const {
    return with_view(record_, [](WebKitWebView* v) {
        WebKitWebsiteDataManager* m = webkit_web_view_get_website_data_manager(v);
        // A time span of 0 covers data of any age. The store belongs to the web context, so other
        // webviews sharing it lose their data as well. The work goes on after the return, and
        // without a callback its outcome is not reported.
        webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
    });
}
std::expected<void*, Error> Webview::native_handle() const {
    // The pointer is borrowed: no reference is added for the caller, so it is valid only as long
    // as the view exists.
    return with_view(record_, [](WebKitWebView* v) -> void* { return v; });
}

std::filesystem::path identified_store_directory(const std::array<std::uint8_t, 16>& id) {
    std::string uuid;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual UUID grouping: bytes 00 to 0f become
        // 00010203-0405-0607-0809-0a0b0c0d0e0f. The text names the directory on disk, so another
        // format would no longer find existing stores.
        if (i == 4 || i == 6 || i == 8 || i == 10) uuid += '-';
        uuid += fmt::format("{:02x}", id[i]);
    }
    // The program name keeps the stores of different programs apart. It can be unset, hence the
    // fallback; a name that changes between runs leads to another directory.
    const char* program = g_get_prgname();
    return std::filesystem::path(g_get_user_data_dir()) / (program ? program : "velloro") / "WebsiteDataStore" / uuid;
}

std::string webview_engine_text(const std::string& message) {
    // The domain of the installed WebKitGTK 4.1 (WebKit binds it to its own locale directory as well).
    static constexpr const char* domain = "WebKitGTK-4.1";
    static std::once_flag codeset;
    // Asks gettext for UTF-8 whatever the locale's own encoding is. Once per process is enough,
    // and call_once keeps concurrent first calls from overlapping.
    std::call_once(codeset, [] { bind_textdomain_codeset(domain, "UTF-8"); });
    // When the catalogue has no translation, dgettext returns the message it was given, so the
    // caller gets usable text either way.
    return dgettext(domain, message.c_str());
}

}  // namespace velloro::framework
