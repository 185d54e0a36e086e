// The floor of the start-up benchmark: the least a GTK + WebKitGTK program does to show a URL, with a
// website data store of its own (as velloro-shell keeps one in its data directory).
// Usage: webkit_floor <data directory> <url>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        g_printerr("usage: webkit_floor <data directory> <url>\n");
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

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1140, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
