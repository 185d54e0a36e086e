/*
 * Shows two message dialogs from a worker thread and checks what their callbacks receive: true for
 * a dialog that is accepted, false for one destroyed without an answer. The dialogs are found by
 * title among GTK's toplevel windows, and neither is touched until both are up. The second answer
 * ends the run, so the recorded answers are compared after the main loop has returned.
 */
#include <gtk/gtk.h>

#include "app_fixture.hpp"

namespace {

GtkWidget* find_dialog(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0)
            found = GTK_WIDGET(l->data);
    // The list belongs to the caller but its windows do not, so just the list is freed. With no
    // match the result stays null, which is what the wait below tests for.
    g_list_free(all);
    return found;
}

TEST(Dialog, AnswersOnceThroughTheCallback) {
    std::vector<bool> answers;
    fw::Builder builder;
    builder.dialogs().setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        fw::App a = app;
        // Shown from a worker thread, answered on the main thread.
        std::thread([&, a] {
            fw::show_message_dialog(a, {.title = "Quit?", .message = "Really", .kind = fw::MessageKind::Question,
                                        .buttons = fw::DialogButtons::YesNo, .ok_label = "Quit"},
                                    [&, a](bool yes) {
                                        answers.push_back(yes);
                                        if (answers.size() == 2) a.exit(0);
                                    });
            fw::show_message_dialog(a, {.title = "Second", .buttons = fw::DialogButtons::OkCancel},
                                    [&, a](bool yes) {
                                        answers.push_back(yes);
                                        if (answers.size() == 2) a.exit(0);
                                    });
        }).detach();
        when(a, [] { return find_dialog("Quit?") && find_dialog("Second"); }, [] {
            gtk_dialog_response(GTK_DIALOG(find_dialog("Quit?")), GTK_RESPONSE_ACCEPT);
            gtk_widget_destroy(find_dialog("Second"));  // dismissed without an answer
        });
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    // The order follows the action above: accept first, then destroy.
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
}

}  // namespace
