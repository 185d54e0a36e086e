// dialog.cpp — GtkMessageDialog with its answer delivered by callback.
#include "velloro/framework/dialog.hpp"

#include "core.hpp"

namespace velloro::framework {

// Shows a message dialog without blocking and reports through a callback whether the accept button
// was chosen. The caller's thread only checks the setting and dispatches a task; the task builds
// the GTK dialog, and the answer comes later from its response signal. Dialogs that are turned
// off, a failed dispatch and a dialog destroyed without a response are all answered with false.
void show_message_dialog(const App& app, MessageDialog dialog, DialogAnswer answer) {
    auto core = app.core();
    if (!core->dialogs) {
        if (answer) answer(false);
        return;
    }
    // The callback is copied, not moved, because it is still needed below if the dispatch fails.
    auto shown = app.dispatch([core, dialog = std::move(dialog), answer]() mutable {
        GtkWindow* parent = nullptr;
        if (dialog.parent_window) {
            // The lock covers the window lookup. An unknown label leaves the parent null and the
            // dialog is shown without one.
            std::lock_guard lock(core->registry_mutex);
            if (auto it = core->windows.find(*dialog.parent_window); it != core->windows.end()) parent = it->second->window;
        }
        GtkMessageType type = dialog.kind == MessageKind::Warning  ? GTK_MESSAGE_WARNING
                              : dialog.kind == MessageKind::Error  ? GTK_MESSAGE_ERROR
                              : dialog.kind == MessageKind::Question ? GTK_MESSAGE_QUESTION
                                                                     : GTK_MESSAGE_INFO;
        // The title goes through "%s" so that a percent sign in it is not read as a format.
        GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                                   dialog.title.c_str());
        if (!dialog.message.empty())
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        // The returned pointer refers into `dialog`, which outlives the button calls below.
        auto label = [](const std::optional<std::string>& custom, const char* standard) {
            return custom ? custom->c_str() : standard;
        };
        switch (dialog.buttons) {
            case DialogButtons::Ok:
                gtk_dialog_add_button(GTK_DIALOG(widget), label(dialog.ok_label, "_OK"), GTK_RESPONSE_ACCEPT);
                break;
            case DialogButtons::OkCancel:
                gtk_dialog_add_button(GTK_DIALOG(widget), label(dialog.cancel_label, "_Cancel"), GTK_RESPONSE_REJECT);
                gtk_dialog_add_button(GTK_DIALOG(widget), label(dialog.ok_label, "_OK"), GTK_RESPONSE_ACCEPT);
                break;
            case DialogButtons::YesNo:
                gtk_dialog_add_button(GTK_DIALOG(widget), label(dialog.cancel_label, "_No"), GTK_RESPONSE_REJECT);
                gtk_dialog_add_button(GTK_DIALOG(widget), label(dialog.ok_label, "_Yes"), GTK_RESPONSE_ACCEPT);
                break;
        }
        gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
        // Moved to the heap because the signal closure outlives this task; the closure's destroy
        // notifier frees it.
        auto* boxed = new DialogAnswer(std::move(answer));
        g_signal_connect_data(widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                  auto* a = static_cast<DialogAnswer*>(data);
                                  // Emptied before the widget is destroyed, so the notifier below
                                  // finds nothing left to call and the answer is given once.
                                  DialogAnswer once = std::exchange(*a, nullptr);
                                  gtk_widget_destroy(GTK_WIDGET(d));
                                  // Closing the window gives another response code, so it counts
                                  // as false like the cancel button.
                                  if (once) once(response == GTK_RESPONSE_ACCEPT);
                              }),
                              boxed, [](gpointer data, GClosure*) {
                                  auto* a = static_cast<DialogAnswer*>(data);
                                  // Destroyed without a response (the application exits): still answer.
                                  if (*a) (*a)(false);
                                  delete a;
                              },
                              GConnectFlags(0));
        gtk_widget_show(widget);
    });
    if (!shown && answer) answer(false);
}

}  // namespace velloro::framework
