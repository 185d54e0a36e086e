/*
 * Shows the embedded pages in a WebKitGTK view and lets a test load, script, resize and photograph
 * them. Requests for the velloro-app scheme are answered from the asset table by serve. WebKit
 * finishes its work through callbacks, so the methods start an operation and then turn the GLib
 * main loop in spin_until until a callback sets a flag or time runs out; to the caller they look
 * synchronous. State holds the GTK and WebKit objects and the loaded flag that the load signal
 * sets.
 */
#include "page_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "velloro/shell/web_assets.hpp"

namespace page_view {
namespace {

// Generous: the whole suite runs in parallel, and every view renders in software.
constexpr gint64 timeout_us = 40 * G_USEC_PER_SEC;

// The path comes without the query, so "/loading.html?lang=en" finds "/loading.html". An unknown
// path gets a 404 reply, which carries the policy header too.
void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view path = webkit_uri_scheme_request_get_path(request);
    const auto* asset = velloro::shell::web_assets::find(path);
    const std::string_view body = asset ? asset->bytes : std::string_view("Not Found");
    // No free function is given, so the stream borrows the bytes. That holds because both the
    // embedded assets and the literal live as long as the program.
    GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    if (!asset) webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(
        response, asset ? std::string(asset->content_type).c_str() : "text/plain; charset=utf-8");
    // Not released here: the response takes ownership of the headers when they are set.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(velloro::shell::web_assets::content_security_policy()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

template <class Done>
bool spin_until(Done done) {
    const gint64 deadline = g_get_monotonic_time() + timeout_us;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        // The iteration does not block, so the deadline is still checked when no event comes; the
        // sleep of 1 ms keeps an idle wait from using a whole core.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

}  // namespace

struct PageView::State {
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* scripts = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loaded = false;
};

PageView::PageView() : state_(new State) {
    // Web processes that outlive the test a moment must not be writing a shader cache into a HOME that the
    // harness is removing. Set before any thread runs.
    g_setenv("MESA_SHADER_CACHE_DISABLE", "true", TRUE);
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
    gtk_init(nullptr, nullptr);
    // An ephemeral context keeps website data in memory, so one run leaves nothing for the next.
    state_->context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(state_->context, "velloro-app", serve, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(state_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "velloro-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velloro-app");
    state_->scripts = webkit_user_content_manager_new();
    // Both properties can be set only at construction, hence g_object_new instead of setters.
    state_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->context,
                                                "user-content-manager", state_->scripts, nullptr));
    state_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(state_->window), 1140, 800);
    // The container takes over the view's floating reference, so destroying the window also
    // releases the view; the destructor therefore has no unref for it.
    gtk_container_add(GTK_CONTAINER(state_->window), GTK_WIDGET(state_->view));
    g_signal_connect(state_->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         // WebKit also signals FINISHED after a failed load, so the flag means
                         // that loading ended, not that the page was found.
                         if (event == WEBKIT_LOAD_FINISHED) static_cast<State*>(data)->loaded = true;
                     }),
                     state_);
    g_signal_connect(state_->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         g_printerr("page_view: the web process ended (reason %d)\n", int(reason));
                     }),
                     nullptr);
    gtk_widget_show_all(state_->window);
}

PageView::~PageView() {
    gtk_widget_destroy(state_->window);
    g_object_unref(state_->scripts);
    g_object_unref(state_->context);
    // Lets events already queued by the teardown run while state_ still exists, since the load
    // handler holds a raw pointer to it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    delete state_;
}

bool PageView::load(const std::string& path_and_query, const std::string& document_start_script) {
    // Scripts stay with the manager across loads; without this, the script of an earlier load
    // would run again in the next page.
    webkit_user_content_manager_remove_all_scripts(state_->scripts);
    if (!document_start_script.empty()) {
        WebKitUserScript* script = webkit_user_script_new(document_start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(state_->scripts, script);
        webkit_user_script_unref(script);
    }
    // Cleared before the new load starts; the true left by the previous page would otherwise end
    // the wait at once.
    state_->loaded = false;
    webkit_web_view_load_uri(state_->view, ("velloro-app://localhost" + path_and_query).c_str());
    return spin_until([&] { return state_->loaded; });
}

std::string PageView::run(const std::string& async_body) {
    struct Call {
        bool done = false;
        std::string result;
    } call;
    // The length -1 says that the body ends at its null character. A thrown exception or rejected
    // promise arrives as a GError and becomes the "error: " text.
    webkit_web_view_call_async_javascript_function(
        state_->view, async_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                call->result = text;
                g_free(text);
                g_object_unref(value);
            } else {
                call->result = std::string("error: ") + (error ? error->message : "unknown");
                g_clear_error(&error);
            }
            call->done = true;
        },
        &call);
    if (!spin_until([&] { return call.done; })) return "error: timed out";
    return call.result;
}

void PageView::resize(int width, int height) {
    gtk_window_resize(GTK_WINDOW(state_->window), width, height);
    // A quarter of a second, 250000 microseconds, during which the loop keeps turning so that the
    // resize and the new layout can take place.
    const gint64 until = g_get_monotonic_time() + G_USEC_PER_SEC / 4;
    spin_until([&] { return g_get_monotonic_time() > until; });
}

bool PageView::snapshot(const std::string& png_path) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        state_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            auto* shot = static_cast<Shot*>(data);
            shot->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            shot->done = true;
        },
        &shot);
    // Gives false for a timeout and for a snapshot that WebKit could not make; a failed write of
    // the file gives false below.
    if (!spin_until([&] { return shot.done; }) || !shot.surface) return false;
    const bool ok = cairo_surface_write_to_png(shot.surface, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(shot.surface);
    return ok;
}

}  // namespace page_view
