// navigation_guard.cpp — loaded into every web process of the program. The UI process decides a
// navigation before its request is sent, but WebKit does not tell it which frame a scripted navigation
// (location, form.submit(), a meta refresh, a redirect) is for. Here, as each request is about to leave,
// the main frame's own document request is known. The UI process names the URLs that it would refuse
// to the main frame; such a request is stopped before it leaves and the UI process is told, so that it
// decides again knowing the frame. Requests of frames and subresources always go on.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "navigation_guard.hpp"

namespace {

using velloro::framework::navigation_guard::refuse_message;
using velloro::framework::navigation_guard::refused_message;

constexpr const char* refusals_key = "velloro-navigation-guard";
// A refusal waits for the request it names no longer than this; a navigation starts within a moment.
constexpr gint64 refusal_lifetime_us = 10'000'000;
constexpr std::size_t max_refusals = 64;

// window.stop() from a world of our own: the page cannot replace it there.
WebKitScriptWorld* guard_world = nullptr;

struct Refusals {
    std::deque<std::pair<std::string, gint64>> entries;  // URL, monotonic time named

    void add(std::string url, gint64 now) {
        expire(now);
        if (entries.size() >= max_refusals) entries.pop_front();
        entries.emplace_back(std::move(url), now);
    }
    // Each refusal stops one request.
    bool take(std::string_view url, gint64 now) {
        expire(now);
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->first == url) {
                entries.erase(it);
                return true;
            }
        return false;
    }
    void expire(gint64 now) {
        while (!entries.empty() && now - entries.front().second > refusal_lifetime_us) entries.pop_front();
    }
};

Refusals& refusals_of(WebKitWebPage* page) {
    auto* refusals = static_cast<Refusals*>(g_object_get_data(G_OBJECT(page), refusals_key));
    if (!refusals) {
        refusals = new Refusals;
        g_object_set_data_full(G_OBJECT(page), refusals_key, refusals,
                               [](gpointer p) { delete static_cast<Refusals*>(p); });
    }
    return *refusals;
}

// The main frame's document request. Fetch metadata names the destination where the engine sends it
// (potentially trustworthy URLs); elsewhere the page's URI, which follows the main frame's provisional
// load, is the URL of that request, or of the response a redirect follows.
bool main_frame_document(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    if (const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr)
        return std::strcmp(dest, "document") == 0;
    const char* page_uri = webkit_web_page_get_uri(page);
    if (!page_uri) return false;
    if (g_strcmp0(webkit_uri_request_get_uri(request), page_uri) == 0) return true;
    return redirected && g_strcmp0(webkit_uri_response_get_uri(redirected), page_uri) == 0;
}

// Cancelling the request alone would commit an empty document in place of the page: stopping the
// frame's load first keeps the page that is shown.
void stop_main_frame(WebKitWebPage* page) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!frame) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, guard_world);
    if (!context) return;
    if (JSCValue* result = jsc_context_evaluate(context, "window.stop()", -1)) g_object_unref(result);
    g_object_unref(context);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri || !main_frame_document(page, request, redirected)) return FALSE;
    if (!refusals_of(page).take(uri, g_get_monotonic_time())) return FALSE;
    stop_main_frame(page);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(refused_message, g_variant_new_string(uri)),
                                         nullptr, nullptr, nullptr);
    return TRUE;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), refuse_message) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
        refusals_of(page).add(g_variant_get_string(parameters, nullptr), g_get_monotonic_time());
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    guard_world = webkit_script_world_new_with_name("velloro-navigation-guard");
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
