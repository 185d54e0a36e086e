// drag_source — a window that offers one drag, for dropping onto the desktop program with xdotool.
//
//   drag_source [--at X,Y] [--uris FILE] [--png FILE] [--tiff FILE] [--html TEXT] [--text] [URI...]
//
// The drag offers text/uri-list (the URIs given, and those of FILE, one a line), then image/png,
// image/tiff and text/html when given, and the text targets with the URIs as text when --text is
// given, as file managers do. It prints "ready X Y W H" once its window is on screen, and "end" or
// "failed N" when a drag ends.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

enum Target : guint { Uris, Png, Tiff, Html, Text };

struct Offer {
    std::string uris, png, tiff, html;
    bool text = false;
};
Offer offer;

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
    const std::string* bytes = info == Uris ? &offer.uris : info == Png ? &offer.png : info == Tiff ? &offer.tiff
                             : info == Html ? &offer.html : nullptr;
    if (info == Text) {
        gtk_selection_data_set_text(data, offer.uris.c_str(), -1);
        return;
    }
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes->data()),
                           static_cast<gint>(bytes->size()));
}

gboolean on_mapped(gpointer window) {
    gint x = 0, y = 0, w = 0, h = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    std::printf("ready %d %d %d %d\n", x, y, w, h);
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    int at_x = 1350, at_y = 100;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--at" && more) std::sscanf(argv[++i], "%d,%d", &at_x, &at_y);
        else if (a == "--uris" && more) {
            std::ifstream in(argv[++i]);
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) offer.uris += line + "\r\n";
        } else if (a == "--png" && more) offer.png = read_file(argv[++i]);
        else if (a == "--tiff" && more) offer.tiff = read_file(argv[++i]);
        else if (a == "--html" && more) offer.html = argv[++i];
        else if (a == "--text") offer.text = true;
        else offer.uris += a + "\r\n";
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, Uris);
    if (!offer.png.empty()) gtk_target_list_add(targets, gdk_atom_intern_static_string("image/png"), 0, Png);
    if (!offer.tiff.empty()) gtk_target_list_add(targets, gdk_atom_intern_static_string("image/tiff"), 0, Tiff);
    if (!offer.html.empty()) gtk_target_list_add(targets, gdk_atom_intern_static_string("text/html"), 0, Html);
    if (offer.text) gtk_target_list_add_text_targets(targets, Text);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                         std::printf("end\n");
                         std::fflush(stdout);
                     }), nullptr);
    g_signal_connect(box, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult r, gpointer) -> gboolean {
                         std::printf("failed %d\n", static_cast<int>(r));
                         std::fflush(stdout);
                         return FALSE;
                     }), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_window_move(GTK_WINDOW(window), at_x, at_y);
    g_signal_connect_swapped(window, "map-event", G_CALLBACK(+[](GtkWidget* w) -> gboolean {
                                 g_timeout_add(200, on_mapped, w);
                                 return FALSE;
                             }), window);
    gtk_widget_show_all(window);
    gtk_main();
}
