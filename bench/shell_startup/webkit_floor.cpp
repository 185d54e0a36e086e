// The floor of the start-up benchmark: the least a GTK + WebKitGTK program does to show the loading page
// from the application's asset scheme. Prints "load-finished <CLOCK_MONOTONIC ns>" after the first load.
// Usage: webkit_floor <data directory>
#include <cstdio>
#include <ctime>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <velloro/shell/web_assets.hpp>

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    const auto* asset = velloro::shell::web_assets::find(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, asset->bytes.size());
    const std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string csp(velloro::shell::web_assets::content_security_policy());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static bool reported = false;
    if (event != WEBKIT_LOAD_FINISHED || reported) return;
    reported = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("load-finished %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: webkit_floor <data directory>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    const std::string base = argv[1];
    const std::string data = base + "/data", cache = base + "/cache", cookies = base + "/data/cookies.sqlite";
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                             data.c_str(), "base-cache-directory", cache.c_str(),
                                                             nullptr));
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_register_uri_scheme(context, "velloro-app", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "velloro-app");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1140, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velloro-app://localhost/loading.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
