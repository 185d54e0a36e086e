// click_target — a plain window of another client that tells which clicks reach it, for the tests of
// windows that let clicks through to what lies beneath them.
//
//   click_target X Y WIDTH HEIGHT
//
// It prints "ready" once its window is on screen at X,Y, and "press X Y" (desktop coordinates) for each
// button press it receives.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer) {
    if (event->type == GDK_BUTTON_PRESS) {
        std::printf("press %d %d\n", static_cast<int>(event->x_root), static_cast<int>(event->y_root));
        std::fflush(stdout);
    }
    return TRUE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 5) return 2;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "click target");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(window, "button-press-event", G_CALLBACK(on_press), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
