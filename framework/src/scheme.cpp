// scheme.cpp — serves the asset table on the application scheme, with real status codes and headers.
#include <libsoup/soup.h>

#include "core.hpp"

namespace velloro::framework::detail {

namespace {

// Answers one request for the application scheme. The core is held weakly: once it is gone, the
// lookup runs against an empty table and an empty policy instead of touching freed state. A null
// URI is looked up as "".
void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    static const AssetTable empty;
    AssetResponse r = resolve_asset(core ? core->context.assets : empty,
                                    core ? std::string_view(core->context.content_security_policy) : std::string_view(),
                                    uri ? uri : "");
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(r.body.data(), static_cast<gssize>(r.body.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status),
                                          r.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), r.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Setting the content type above does not fill this list, so the type is added here too.
    // Append keeps repeated names: two entries of r.headers with the same name both reach the
    // page.
    soup_message_headers_append(headers, "Content-Type", r.mime_type.c_str());
    for (auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// The context owns the heap-allocated weak pointer and frees it through the destroy callback, so
// registering the scheme does not extend the core's life.
void register_app_scheme(const std::shared_ptr<AppCore>& core, WebKitWebContext* context) {
    std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, new std::weak_ptr<AppCore>(core),
                                           [](gpointer p) { delete static_cast<std::weak_ptr<AppCore>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure keeps WebKit from treating the assets as insecure content; CORS-enabled lets pages
    // make cross-origin requests to the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velloro::framework::detail
