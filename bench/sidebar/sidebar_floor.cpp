// The floor of the sidebar benchmark: the least a GTK + WebKitGTK program does to lay a second webview, in a
// website data store of its own, over its first one and load a page into it. Once the first webview has
// loaded its page, each round creates the second one at a rectangle, loads the pane URL into it, prints
// "round <ms>" from the creation to its first load-finished, and destroys it.
// Usage: sidebar_floor <main url> <pane url> <rounds> <store directory>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

struct Floor {
    std::string pane_url;
    int rounds = 0;
    int done = 0;
    std::string store;
    GtkOverlay* overlay = nullptr;
    WebKitWebContext* context = nullptr;  // made for the first pane, as the program makes its store
    GtkWidget* pane = nullptr;
    double started_ms = 0;
    bool main_loaded = false;
};

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

gboolean place(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    if (widget != floor->pane) return FALSE;
    *allocation = GdkRectangle{700, 60, 400, 600};
    return TRUE;
}

gboolean open_pane(gpointer data);

void on_pane_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !floor->pane) return;
    std::printf("round %.3f\n", now_ms() - floor->started_ms);
    std::fflush(stdout);
    gtk_widget_destroy(std::exchange(floor->pane, nullptr));
    if (++floor->done == floor->rounds) gtk_main_quit();
    else g_timeout_add(300, open_pane, floor);
}

gboolean open_pane(gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    floor->started_ms = now_ms();
    if (!floor->context) {
        const std::string data_dir = floor->store + "/data", cache = floor->store + "/cache";
        const std::string cookies = data_dir + "/cookies.sqlite";
        auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                                 data_dir.c_str(), "base-cache-directory",
                                                                 cache.c_str(), nullptr));
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        floor->context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    }
    floor->pane = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", floor->context, nullptr));
    g_signal_connect(floor->pane, "load-changed", G_CALLBACK(on_pane_load), floor);
    gtk_overlay_add_overlay(floor->overlay, floor->pane);
    gtk_widget_show(floor->pane);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(floor->pane), floor->pane_url.c_str());
    return G_SOURCE_REMOVE;
}

void on_main_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    if (event != WEBKIT_LOAD_FINISHED || floor->main_loaded) return;
    floor->main_loaded = true;
    g_timeout_add(1000, open_pane, floor);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: sidebar_floor <main url> <pane url> <rounds> <store directory>\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    Floor floor{argv[2], std::atoi(argv[3]), 0, argv[4]};
    if (floor.rounds <= 0) return 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1140, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    floor.overlay = GTK_OVERLAY(gtk_overlay_new());
    g_signal_connect(floor.overlay, "get-child-position", G_CALLBACK(place), &floor);
    GtkWidget* main_view = webkit_web_view_new();
    g_signal_connect(main_view, "load-changed", G_CALLBACK(on_main_load), &floor);
    gtk_container_add(GTK_CONTAINER(floor.overlay), main_view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.overlay));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(main_view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
