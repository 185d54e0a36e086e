// native_occlusion.cpp — the occlusion bridge over X11 visibility events. The window's own handler
// (window.cpp) keeps the current state on the GtkWindow; an observer connected after it reads that
// state. The observer holds the window weakly, so it never keeps the window alive.
#include "velloro/framework/native_occlusion.h"

#include <gtk/gtk.h>

namespace {

struct Observer {
    GWeakRef window;
    gulong handler = 0;
    velloro_occlusion_callback callback = nullptr;
    void* context = nullptr;
};

gboolean on_visibility(GtkWidget* widget, GdkEventVisibility*, gpointer data) {
    auto* observer = static_cast<Observer*>(data);
    if (!g_main_context_is_owner(g_main_context_default())) return FALSE;
    auto* window = static_cast<GtkWidget*>(g_weak_ref_get(&observer->window));
    if (!window) return FALSE;
    observer->callback(observer->context, velloro_macos_window_is_occluded(widget));
    g_object_unref(window);
    return FALSE;
}

}  // namespace

extern "C" bool velloro_macos_window_is_occluded(void* window) {
    if (!window || !GTK_IS_WINDOW(window)) return false;
    return g_object_get_data(G_OBJECT(window), "velloro-occluded") != nullptr;
}

extern "C" void* velloro_macos_observe_window_occlusion(void* window, void* context, velloro_occlusion_callback callback) {
    if (!window || !callback || !GTK_IS_WINDOW(window)) return nullptr;
    auto* observer = new Observer;
    g_weak_ref_init(&observer->window, window);
    observer->callback = callback;
    observer->context = context;
    observer->handler = g_signal_connect(window, "visibility-notify-event", G_CALLBACK(on_visibility), observer);
    return observer;
}

extern "C" void velloro_macos_remove_occlusion_observer(void* token) {
    if (!token) return;
    auto* observer = static_cast<Observer*>(token);
    if (auto* window = g_weak_ref_get(&observer->window)) {
        g_signal_handler_disconnect(window, observer->handler);
        g_object_unref(window);
    }
    g_weak_ref_clear(&observer->window);
    delete observer;
}
