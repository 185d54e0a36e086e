// Menus: accelerators as written, the menu bar's keys in every window, taking a key off and putting it
// back, pop-up menus and their listeners, and the predefined editing items on the focused webview.
#include <gtk/gtk.h>

#include "app_fixture.hpp"

namespace {

using fw::MenuEntry;
using fw::Modifier;

// Covers both directions of the parser: each good text must give exactly the listed key, and each
// bad one its full message. Here Cmd and CmdOrCtrl both stand for Control, letters come out in
// lower case, and a key needs no modifier, as "F" shows. "Cmd++" is the awkward case, where the
// second plus is the key and not a separator.
TEST(Menu, AcceleratorsParseAsWrittenAndBadOnesAreRefused) {
    const struct {
        std::string_view text;
        fw::KeyEquivalent key;
    } good[] = {
        {"Cmd+,", {",", Modifier::Control}},
        {"Cmd+Q", {"q", Modifier::Control}},
        {"Cmd+=", {"=", Modifier::Control}},
        {"Cmd+-", {"-", Modifier::Control}},
        {"Cmd+0", {"0", Modifier::Control}},
        {"Cmd++", {"+", Modifier::Control}},
        {"CmdOrCtrl+Shift+Z", {"z", Modifier::Control | Modifier::Shift}},
        {"Option+Super+Plus", {"+", Modifier::Alt | Modifier::Super}},
        {"ctrl+é", {"é", Modifier::Control}},
        {"F", {"f", 0}},
    };
    for (const auto& c : good) {
        auto key = fw::parse_accelerator(c.text);
        ASSERT_TRUE(key) << c.text << ": " << key.error().message;
        EXPECT_EQ(*key, c.key) << c.text;
    }
    // The messages quote the accelerator as it was written but the unknown modifier in lower case:
    // "Hyper+X" complains about `hyper`. An empty text and one that ends in a plus both count as a
    // missing key.
    const struct {
        std::string_view text;
        std::string_view error;
    } bad[] = {
        {"Cmd+", "invalid accelerator `Cmd+`: the key must be one character"},
        {"Cmd+Tab", "invalid accelerator `Cmd+Tab`: the key must be one character"},
        {"Hyper+X", "invalid accelerator `Hyper+X`: unknown modifier `hyper`"},
        {"", "invalid accelerator ``: the key must be one character"},
    };
    for (const auto& c : bad) {
        auto key = fw::parse_accelerator(c.text);
        ASSERT_FALSE(key) << c.text;
        EXPECT_EQ(key.error().message, c.error);
    }
    EXPECT_EQ(fw::predefined_key_equivalent(fw::Predefined::Redo), (fw::KeyEquivalent{"z", Modifier::Control | Modifier::Shift}));
    // An item without a usual key gives an empty equivalent rather than an error.
    EXPECT_TRUE(fw::predefined_key_equivalent(fw::Predefined::Maximize).empty());
}

// Returns null for an empty container. The child is borrowed from the container; the list alone is
// freed.
GtkWidget* first_child(GtkWidget* container) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    GtkWidget* first = children ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    return first;
}

// The shown pop-up menu of the application, if any.
GtkMenu* shown_popup() {
    GtkMenu* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        // GTK puts a menu in a popup toplevel of its own, which can exist without being shown,
        // hence the check for mapped. Other popup windows, such as tooltips, fall out at the next
        // line because their child is no GtkMenu.
        if (gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(w)) continue;
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)); child && GTK_IS_MENU(child)) found = GTK_MENU(child);
    }
    g_list_free(toplevels);
    return found;
}

// Runs in two stages. Setup builds the bar, tries its keys in both windows and changes one of
// them, all before the main loop goes on. The pop-up part has to wait for a window that is mapped
// and laid out, so it is chained through when() and ends the run itself. `heard` collects the
// events of both listeners in the order they arrive, and that order is part of what is checked.
TEST(Menu, BarKeysWorkInEveryWindowUntilTakenOffAndPopupsReachTheirWindowFirst) {
    std::vector<std::string> heard;
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 30);
        EXPECT_FALSE(fw::menu_bar(app));
        auto refused = fw::create_menu(app, fw::MenuKind::Bar, {MenuEntry::item("x", "X")});
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().message, "a menu bar holds submenus only, not `X`");
        }
        // "Cmd+Tab" is refused here as it is by parse_accelerator, so a bad key stops the whole
        // menu from being created.
        EXPECT_FALSE(fw::create_menu(app, fw::MenuKind::Popup, {MenuEntry::item("x", "X", "Cmd+Tab")}));

        auto bar = fw::create_menu(app, fw::MenuKind::Bar,
                                   {MenuEntry::submenu("File", {MenuEntry::item("new-chat", "New Chat", "Cmd+N"),
                                                                MenuEntry::separator(),
                                                                MenuEntry::submenu("More", {MenuEntry::item("deep", "Deep", "Cmd+D")})}),
                                    MenuEntry::submenu("Edit", {MenuEntry::predefined(fw::Predefined::Copy, "Copy")})});
        if (!bar) return std::unexpected(bar.error().message);
        fw::add_menu_listener(app, [&](const fw::App&, const fw::MenuEvent& e) {
            // The window label is added only when the event carries one. The entries expected from
            // the bar's keys have no "@", while those from the pop-up menu name their window.
            heard.push_back("app:" + e.id + (e.window_label ? "@" + *e.window_label : ""));
        });
        auto with_bar = app.create_window({.label = "main", .inner_size = {400, 300}, .visible = true, .menu_bar = true},
                                          {.url = "about:blank"});
        auto other = app.create_window({.label = "other", .inner_size = {300, 200}, .visible = true}, {.url = "about:blank"});
        if (!with_bar || !other) return std::unexpected(std::string("windows"));
        // Set after the windows exist: the bar moves into the window that shows it.
        if (auto set = fw::set_menu_bar(app, *bar); !set) return std::unexpected(set.error().message);
        auto* main_gtk = static_cast<GtkWidget*>(*with_bar->native_handle());
        auto* other_gtk = static_cast<GtkWidget*>(*other->native_handle());
        // The bar is looked for as the first child of the window's own first child. The second
        // window was created without menu_bar, so it must not have one there.
        EXPECT_TRUE(GTK_IS_MENU_BAR(first_child(first_child(main_gtk))));
        EXPECT_FALSE(GTK_IS_MENU_BAR(first_child(first_child(other_gtk))));

        // This window shows no bar, yet the key must work in it; the next line tries an item one
        // submenu deeper.
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(other_gtk), GDK_KEY_n, GDK_CONTROL_MASK));
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_gtk), GDK_KEY_d, GDK_CONTROL_MASK));
        // The events are expected right after the activation, before the main loop has run again.
        EXPECT_EQ(heard, (std::vector<std::string>{"app:new-chat", "app:deep"}));

        auto items = fw::menu_bar(app)->items()[0].submenu()->items();
        // The separator counts as an item. The check returns rather than expects, because the
        // lines below index into the list.
        if (items.size() != 3) return std::unexpected(std::string("the File menu has three items"));
        EXPECT_EQ(items[0].key_equivalent(), (fw::KeyEquivalent{"n", Modifier::Control}));
        // An empty equivalent takes the key off. It must then be dead in the other window too, not
        // just in the one with the bar.
        EXPECT_TRUE(items[0].set_key_equivalent({}));
        EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(other_gtk), GDK_KEY_n, GDK_CONTROL_MASK));
        EXPECT_TRUE(items[0].set_key_equivalent({"n", Modifier::Control | Modifier::Shift}));
        // Putting the key back with Shift must not revive plain Control+N.
        EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(other_gtk), GDK_KEY_n, GDK_CONTROL_MASK));
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(other_gtk), GDK_KEY_n, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
        // The two events from before and the one from Control+Shift+N; the two refused activations
        // added none.
        EXPECT_EQ(heard.size(), 3u);
        // Starts as true so that the false expected below can come only from the call, which must
        // fail off the main thread. The join makes the result ready to read and keeps `items` in
        // place while the thread uses it.
        bool off_main = true;
        std::thread([&] { off_main = items[0].set_key_equivalent({}).has_value(); }).join();
        EXPECT_FALSE(off_main);

        auto popup = fw::create_menu(app, fw::MenuKind::Popup, {MenuEntry::item("reload-page", "_Reload")});
        if (!popup) return std::unexpected(popup.error().message);
        fw::add_window_menu_listener(*with_bar, [&](const fw::App&, const fw::MenuEvent& e) {
            heard.push_back("window:" + e.id + "@" + e.window_label.value_or("?"));
        });
        EXPECT_FALSE(fw::popup_menu(*with_bar, *bar, 10, 10)) << "a bar does not pop up";
        fw::App a = app;
        // Once the window shows the bar at its height.
        when(a, [w = *with_bar] {
                 auto* gtk = static_cast<GtkWidget*>(*w.native_handle());
                 // A widget that has not been laid out reports a height of 1, so a larger value
                 // shows that the bar has its real size, which the position check below relies on.
                 return gtk_widget_get_mapped(gtk) && gtk_widget_get_allocated_height(first_child(first_child(gtk))) > 1;
             },
             [&, a, w = *with_bar, popup = *popup] {
                 EXPECT_TRUE(fw::popup_menu(w, popup, 20, 30));
                 // The menu is not taken to be on screen when popup_menu returns; its position can
                 // be read once its window is mapped.
                 when(a, [] { return shown_popup() != nullptr; }, [&, a, w] {
                     // At the point of the content area, below the menu bar.
                     auto* main_gtk = static_cast<GtkWidget*>(*w.native_handle());
                     GtkAllocation bar;
                     gtk_widget_get_allocation(first_child(first_child(main_gtk)), &bar);
                     gint wx = 0, wy = 0, mx = 0, my = 0;
                     gdk_window_get_origin(gtk_widget_get_window(main_gtk), &wx, &wy);
                     gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(shown_popup()))), &mx, &my);
                     EXPECT_EQ(mx - wx, 20);
                     // The point passed to popup_menu counts from below the bar: with a bar 25
                     // pixels high, y = 30 puts the menu 55 pixels below the window's origin. The
                     // x offset has nothing added.
                     EXPECT_EQ(my - wy, bar.height + 30);
                     GtkWidget* item = first_child(GTK_WIDGET(shown_popup()));
                     ASSERT_TRUE(item);
                     gtk_menu_item_activate(GTK_MENU_ITEM(item));
                     EXPECT_EQ(heard.back(), "app:reload-page@main");
                     // Both listeners hear one activation, the window's before the application's,
                     // so the last entry is the application's and the one before it the window's.
                     EXPECT_EQ(heard[heard.size() - 2], "window:reload-page@main");
                     gtk_menu_popdown(shown_popup());
                     a.exit(0);
                 });
             });
        return {};
    });
    auto application = std::move(builder).build(test_context({}));
    ASSERT_TRUE(application);
    EXPECT_EQ(application->run(nullptr), 0);
}

constexpr std::string_view selected_page = R"(<!doctype html><html><body><p id="t">copied words</p><script>
getSelection().selectAllChildren(document.getElementById('t'));
</script></body></html>)";

// Selects text in a page, sends the Copy key to the window and waits for the clipboard to hold
// that text. The window is created without menu_bar, so the predefined item has to work from its
// key alone.
TEST(Menu, PredefinedCopyCopiesTheSelectionOfTheFocusedWebview) {
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 30);
        // A known text goes in first, so that "copied words" left on the clipboard by something
        // else cannot make the test pass.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
        auto bar = fw::create_menu(app, fw::MenuKind::Bar,
                                   {MenuEntry::submenu("Edit", {MenuEntry::predefined(fw::Predefined::Copy, "Copy")})});
        if (!bar) return std::unexpected(bar.error().message);
        if (auto set = fw::set_menu_bar(app, *bar); !set) return std::unexpected(set.error().message);
        auto w = app.create_window({.label = "main", .inner_size = {400, 300}, .visible = true},
                                   {.url = fw::asset_url("/selected.html")});
        if (!w) return std::unexpected(w.error().message);
        fw::App a = app;
        // The page selects its text in a script, so the key has to wait until that has run;
        // copying earlier would find no selection.
        after(a, 1500, [a, w = *w] {
            auto* gtk = static_cast<GtkWidget*>(*w.native_handle());
            EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(gtk), GDK_KEY_c, GDK_CONTROL_MASK));
            // Shared because the check outlives this function and the clipboard writes into the
            // string through a bare pointer.
            auto text = std::make_shared<std::string>();
            when(a, [text] {
                // The text arrives through a callback, possibly after this check has returned; a
                // later check then sees it. A null reply, when the clipboard holds no text, is
                // stored as an empty string and the wait goes on.
                gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                    [](GtkClipboard*, const gchar* got, gpointer data) { *static_cast<std::string*>(data) = got ? got : ""; },
                    text.get());
                return *text == "copied words";
            }, [a] { a.exit(0); }, 10000);
        });
        return {};
    });
    auto application = std::move(builder).build(test_context({{"selected.html", html(selected_page)}}));
    ASSERT_TRUE(application);
    EXPECT_EQ(application->run(nullptr), 0);
}

}  // namespace
