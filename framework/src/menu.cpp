// menu.cpp — GtkMenuBar and GtkMenu behind the menu handles. Key equivalents live in one accelerator
// group attached to every window, as closures of their own, so an item's key works in any window of
// the application (a preview window too) whether or not the menu bar is on screen.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "core.hpp"

namespace velloro::framework {

// Nothing is checked at this point: the accelerator stays as text until build parses it, so a
// malformed one shows up as an error from create_menu.
MenuEntry MenuEntry::item(std::string id, std::string label, std::optional<std::string> accelerator) {
    MenuEntry e;
    e.kind = Kind::Item;
    e.id = std::move(id);
    e.label = std::move(label);
    e.accelerator = std::move(accelerator);
    return e;
}

// Takes no accelerator, because build gives a predefined entry its key from
// predefined_key_equivalent.
MenuEntry MenuEntry::predefined(Predefined action, std::string label) {
    MenuEntry e;
    e.kind = Kind::Predefined;
    e.action = action;
    e.label = std::move(label);
    return e;
}

MenuEntry MenuEntry::about_item(std::string label, AboutPanel about) {
    MenuEntry e = predefined(Predefined::About, std::move(label));
    e.about = std::move(about);
    return e;
}

MenuEntry MenuEntry::separator() {
    MenuEntry e;
    e.kind = Kind::Separator;
    return e;
}

// The nested entries are moved in as they are; build later recurses into them to make the real
// submenu.
MenuEntry MenuEntry::submenu(std::string title, std::vector<MenuEntry> entries) {
    MenuEntry e;
    e.kind = Kind::Submenu;
    e.label = std::move(title);
    e.entries = std::move(entries);
    return e;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which the bytes of a non-ASCII character can be. The text is folded byte by byte, so it
    // suits ASCII names and keys only.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The code point of a one-character UTF-8 text, or none.
std::optional<gunichar> single_character(std::string_view text) {
    // Validation comes first because the two GLib calls below expect valid UTF-8. The length is
    // passed each time since a string_view need not end in a null byte.
    if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    if (g_utf8_strlen(text.data(), static_cast<gssize>(text.size())) != 1) return std::nullopt;
    return g_utf8_get_char(text.data());
}

// Returns 0 when the key is not exactly one character; connect_key and set_key_equivalent both
// take 0 to mean "no usable key". Case is folded here, so "P" and "p" name the same key and Shift
// counts only through the modifier mask.
guint keyval_of(const KeyEquivalent& key) {
    auto c = single_character(key.key);
    return c ? gdk_keyval_to_lower(gdk_unicode_to_keyval(*c)) : 0;
}

GdkModifierType mask_of(unsigned modifiers) {
    unsigned mask = 0;
    if (modifiers & Modifier::Control) mask |= GDK_CONTROL_MASK;
    if (modifiers & Modifier::Shift) mask |= GDK_SHIFT_MASK;
    if (modifiers & Modifier::Alt) mask |= GDK_MOD1_MASK;
    if (modifiers & Modifier::Super) mask |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(mask);
}

}  // namespace

// Splits the text at its last plus into modifiers and key, then reads the modifiers from left to
// right. "Ctrl+Shift+P" splits into "Ctrl+Shift" and "P", and ends as key "p" with Control and
// Shift set. Names match in any case, and the first unknown one fails the whole text.
std::expected<KeyEquivalent, Error> parse_accelerator(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected(Error{fmt::format("invalid accelerator `{}`: {}", text, why)});
    };
    std::string_view modifiers, key;
    // A plus can itself be the key, so this case must come before the search for the last plus:
    // "Ctrl++" gives modifiers "Ctrl" and key "+". With the general split the key would be empty.
    // A lone "+" does take the general split and is refused for its empty key.
    if (text.ends_with("++")) {
        modifiers = text.substr(0, text.size() - 2);
        key = "+";
    } else if (const auto plus = text.rfind('+'); plus != std::string_view::npos) {
        modifiers = text.substr(0, plus);
        key = text.substr(plus + 1);
    } else {
        key = text;
    }
    KeyEquivalent out;
    while (!modifiers.empty()) {
        // When no plus is left, find returns npos: substr then takes the whole rest as the name,
        // and the rest is emptied, which ends the loop.
        const auto plus = modifiers.find('+');
        const std::string name = lower(modifiers.substr(0, plus));
        modifiers = plus == std::string_view::npos ? std::string_view{} : modifiers.substr(plus + 1);
        // The Command names map to Control, so "Cmd+C" and "Ctrl+C" give the same key equivalent.
        // The Super key is reached only through "super" or "meta".
        if (name == "cmd" || name == "command" || name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" ||
            name == "control")
            out.modifiers |= Modifier::Control;
        else if (name == "shift") out.modifiers |= Modifier::Shift;
        else if (name == "alt" || name == "option") out.modifiers |= Modifier::Alt;
        else if (name == "super" || name == "meta") out.modifiers |= Modifier::Super;
        else return invalid(fmt::format("unknown modifier `{}`", name));
    }
    // The spelled-out names are tried before the one-character rule. A one-byte key is stored in
    // lower case, while a longer UTF-8 character is kept as written, because lower works on single
    // bytes; keyval_of folds its case later.
    const std::string named = lower(key);
    if (named == "plus") out.key = "+";
    else if (named == "minus") out.key = "-";
    else if (named == "space") out.key = " ";
    else if (single_character(key)) out.key = key.size() == 1 ? lower(key) : std::string(key);
    else return invalid("the key must be one character");
    return out;
}

// About and Maximize have no key. Their empty result makes connect_key skip them, so they can only
// be chosen from the menu or through activate_menu_item.
KeyEquivalent predefined_key_equivalent(Predefined action) {
    switch (action) {
    case Predefined::Hide: return {"h", Modifier::Control};
    case Predefined::HideOthers: return {"h", Modifier::Control | Modifier::Alt};
    case Predefined::Undo: return {"z", Modifier::Control};
    case Predefined::Redo: return {"z", Modifier::Control | Modifier::Shift};
    case Predefined::Cut: return {"x", Modifier::Control};
    case Predefined::Copy: return {"c", Modifier::Control};
    case Predefined::Paste: return {"v", Modifier::Control};
    case Predefined::SelectAll: return {"a", Modifier::Control};
    case Predefined::Minimize: return {"m", Modifier::Control};
    case Predefined::About:
    case Predefined::Maximize: return {};
    }
    return {};
}

namespace detail {

MenuItemRecord::~MenuItemRecord() {
    // The accelerator group owns the closure and belongs to the application, so the closure is
    // touched only while both still exist.
    if (accelerator)
        if (auto core = app.lock(); core && core->accelerators) gtk_accel_group_disconnect(core->accelerators.get(), accelerator);
    // Gives back the reference that build took with g_object_ref_sink.
    if (widget) g_object_unref(widget);
}

MenuRecord::~MenuRecord() {
    if (!shell) return;
    // A submenu goes with the item that holds it; only a root menu is destroyed here.
    // A bar still shown in a window goes with that window.
    if (parent.expired() && (kind == MenuKind::Popup || !gtk_widget_get_parent(shell))) gtk_widget_destroy(shell);
    // This is the reference build took. It is dropped last, so the shell is still valid memory
    // during the checks and the destroy call above.
    g_object_unref(shell);
}

namespace {

using WeakItem = std::weak_ptr<MenuItemRecord>;

// Climbs from the item to its menu, from that menu to the item holding it, and so on until a menu
// has no parent. For a Copy item inside an Edit submenu the path is Edit menu, Edit item, bar, and
// the bar is returned. The links are weak, so the result is null if the item's menu, or one on the
// way up, is already gone.
std::shared_ptr<MenuRecord> root_of(const MenuItemRecord& item) {
    auto menu = item.owner.lock();
    while (menu) {
        auto parent = menu->parent.lock();
        if (!parent) return menu;
        menu = parent->owner.lock();
    }
    return nullptr;
}

bool on_current_bar(const AppCore& core, const MenuItemRecord& item) {
    // The test for a null bar matters: root_of can return null too, and two null pointers would
    // compare equal.
    return core.menu_bar && root_of(item) == core.menu_bar;
}

// Copies the records out under the lock, so callers can make GTK calls on the windows without
// holding the registry mutex. Records that have no GtkWindow are left out, so callers may use
// w->window without a check.
std::vector<std::shared_ptr<WindowRecord>> all_windows(AppCore& core) {
    std::lock_guard lock(core.registry_mutex);
    std::vector<std::shared_ptr<WindowRecord>> out;
    for (auto& [label, w] : core.windows)
        if (w->window) out.push_back(w);
    return out;
}

std::shared_ptr<WindowRecord> record_of(AppCore& core, GtkWindow* window) {
    for (auto& w : all_windows(core))
        if (w->window == window) return w;
    return nullptr;
}

// The window a predefined action applies to: the one the key was pressed in, else the active window,
// else the window that shows the menu bar.
GtkWindow* target_window(AppCore& core, GtkWindow* pressed_in) {
    if (pressed_in) return pressed_in;
    auto windows = all_windows(core);
    for (auto& w : windows)
        if (gtk_window_is_active(w->window)) return w->window;
    // For a widget outside any window, gtk_widget_get_toplevel returns the topmost ancestor or the
    // widget itself, hence the GTK_IS_WINDOW test. The record_of lookup then makes sure it is a
    // window of this application's registry.
    if (core.menu_bar && core.menu_bar->shell)
        if (GtkWidget* top = gtk_widget_get_toplevel(core.menu_bar->shell); top && GTK_IS_WINDOW(top))
            if (record_of(core, GTK_WINDOW(top))) return GTK_WINDOW(top);
    return nullptr;
}

WebKitWebView* focused_webview(AppCore& core, GtkWindow* window) {
    if (!window) return nullptr;
    // The view with keyboard focus wins, so in a window with several views an editing command goes
    // where the user is typing. If something else has the focus, the window's main view gets it.
    if (GtkWidget* focus = gtk_window_get_focus(window); focus && WEBKIT_IS_WEB_VIEW(focus)) return WEBKIT_WEB_VIEW(focus);
    auto record = record_of(core, window);
    return record && record->main ? record->main->view : nullptr;
}

void show_about(const std::shared_ptr<AppCore>& shared, const AboutPanel& about, GtkWindow* parent) {
    AppCore& core = *shared;
    // At most one about dialog exists at a time. A second request raises the open one and ignores
    // the new text.
    if (core.about_dialog) {
        gtk_window_present(GTK_WINDOW(core.about_dialog));
        return;
    }
    GtkWidget* dialog = gtk_about_dialog_new();
    auto* about_dialog = GTK_ABOUT_DIALOG(dialog);
    const std::string name = about.name.empty() ? core.context.application_name : about.name;
    gtk_about_dialog_set_program_name(about_dialog, name.c_str());
    if (!about.version.empty()) gtk_about_dialog_set_version(about_dialog, about.version.c_str());
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    core.about_dialog = dialog;
    // The signal handler holds the core weakly, so an open dialog does not keep the application
    // alive. The closure's destroy function deletes this heap copy.
    auto* weak = new std::weak_ptr<AppCore>(shared);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                     nullptr);
    // Clears the stored pointer however the dialog goes away, whether by a response or otherwise.
    // Without it the next request would present a destroyed widget.
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer data) {
                              auto c = static_cast<std::weak_ptr<AppCore>*>(data)->lock();
                              if (c && c->about_dialog == d) c->about_dialog = nullptr;
                          }),
                          weak, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<AppCore>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
}

// Minimises the top-level windows of every other client that the window manager lists.
void hide_other_applications() {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    const ::Window root = DefaultRootWindow(display);
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, client_list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
        return;
    // Xlib hands back 32-bit property items as an array of long, even where long has 64 bits. That
    // is why the list is read as ::Window and the process id below as unsigned long.
    const auto* clients = reinterpret_cast<const ::Window*>(data);
    const unsigned long own = static_cast<unsigned long>(::getpid());
    // A listed window can close before the calls below reach it. The trap absorbs the resulting X
    // error, which GDK would otherwise treat as fatal.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned long i = 0; i < count; ++i) {
        unsigned char* pid_data = nullptr;
        unsigned long pid_count = 0;
        // Stays false when a window does not publish its process id, so such a window is minimised
        // like any other client's.
        bool ours = false;
        if (XGetWindowProperty(display, clients[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &pid_count, &after,
                               &pid_data) == Success &&
            pid_data) {
            ours = pid_count == 1 && *reinterpret_cast<const unsigned long*>(pid_data) == own;
            XFree(pid_data);
        }
        if (!ours) XIconifyWindow(display, clients[i], DefaultScreen(display));
    }
    XFree(data);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

// The target window is chosen once, before the switch, and may be null. The editing commands,
// Minimize and Maximize then do nothing, About opens without a parent, and the two Hide actions do
// not use it.
void run_predefined(const std::shared_ptr<AppCore>& shared, const MenuItemRecord& item, GtkWindow* pressed_in) {
    AppCore& core = *shared;
    GtkWindow* window = target_window(core, pressed_in);
    auto edit = [&](const char* command) {
        if (WebKitWebView* view = focused_webview(core, window)) webkit_web_view_execute_editing_command(view, command);
    };
    switch (item.action) {
    case Predefined::About: show_about(shared, item.about, window); break;
    case Predefined::Hide:
        // Applies to the whole application, not just the target window. Windows that are not
        // visible are passed over.
        for (auto& w : all_windows(core))
            if (gtk_widget_get_visible(GTK_WIDGET(w->window))) gtk_window_iconify(w->window);
        break;
    case Predefined::HideOthers: hide_other_applications(); break;
    case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Predefined::Minimize:
        if (window) gtk_window_iconify(window);
        break;
    case Predefined::Maximize:
        if (window) gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
        break;
    }
}

// Collects the handlers first and calls them after both locks are released, so a handler may
// register further listeners without deadlock or upsetting the loop. The handlers of the window
// that showed a pop-up run before the application-wide ones.
void deliver(const std::shared_ptr<AppCore>& core, const MenuItemRecord& item) {
    MenuEvent event{item.id, std::nullopt};
    std::vector<MenuHandler> handlers;
    // popup_menu records the window on the root menu only, so an item in a nested submenu has to
    // climb to the root to find it. Items of the menu bar carry no window label and reach only the
    // application-wide listeners.
    if (auto root = root_of(item); root && root->kind == MenuKind::Popup)
        if (auto window = root->shown_in.lock()) {
            event.window_label = window->label;
            std::lock_guard lock(window->menu_mutex);
            handlers = window->menu_handlers;
        }
    {
        std::lock_guard lock(core->menu_mutex);
        handlers.insert(handlers.end(), core->menu_listeners.begin(), core->menu_listeners.end());
    }
    App app(core);
    for (auto& handler : handlers) handler(app, event);
}

// Clicks, keys and activate_menu_item all pass through here. Enabled is tested again because
// activate_menu_item does not go through the widget, whose insensitive state would stop a click.
// Separators and submenu items fall through both branches.
void activate(const std::shared_ptr<MenuItemRecord>& item, GtkWindow* pressed_in) {
    auto core = item->app.lock();
    if (!core || core->exiting || !item->enabled) return;
    if (item->kind == MenuEntry::Kind::Predefined) run_predefined(core, *item, pressed_in);
    else if (item->kind == MenuEntry::Kind::Item) deliver(core, *item);
}

}  // namespace

void activate_menu_item(const std::shared_ptr<MenuItemRecord>& item) { activate(item, nullptr); }

namespace {

void on_activate(GtkMenuItem*, gpointer data) {
    // The signal data is a weak reference, so a widget that outlives its record does nothing when
    // activated.
    if (auto item = static_cast<WeakItem*>(data)->lock()) activate(item, nullptr);
}

gboolean on_accelerator(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer data) {
    auto item = static_cast<WeakItem*>(data)->lock();
    // FALSE leaves the key press unhandled, so a disabled item does not swallow its key. TRUE
    // below tells GTK that the key has been used.
    if (!item || !item->enabled) return FALSE;
    activate(item, GTK_IS_WINDOW(acceleratable) ? GTK_WINDOW(acceleratable) : nullptr);
    return TRUE;
}

// Only draws the key beside the label; connect_key is what makes it work. An empty key gives
// keyval 0, which removes a key set earlier.
void show_key(MenuItemRecord& item) {
    if (!item.widget) return;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item.widget));
    if (child && GTK_IS_ACCEL_LABEL(child)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), keyval_of(item.key), mask_of(item.key.modifiers));
}

void connect_key(AppCore& core, const std::shared_ptr<MenuItemRecord>& item) {
    // An item that already has a closure is left alone, so a new key must go through
    // disconnect_key first.
    if (item->accelerator || item->key.empty() || !core.accelerators) return;
    const guint keyval = keyval_of(item->key);
    if (!keyval) return;
    // The closure starts with a floating reference that the accelerator group takes over on
    // connecting, so item->accelerator is a borrowed pointer. Its data is a weak reference, so a
    // bound key does not keep the item alive.
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_accelerator), new WeakItem(item),
                                       [](gpointer data, GClosure*) { delete static_cast<WeakItem*>(data); });
    gtk_accel_group_connect(core.accelerators.get(), keyval, mask_of(item->key.modifiers), GTK_ACCEL_VISIBLE, closure);
    item->accelerator = closure;
}

void disconnect_key(AppCore& core, MenuItemRecord& item) {
    // The group holds the only reference: disconnecting frees the closure.
    if (item.accelerator && core.accelerators) gtk_accel_group_disconnect(core.accelerators.get(), item.accelerator);
    // The pointer must be cleared, because connect_key skips items that still have one and the
    // item's destructor would disconnect it a second time.
    item.accelerator = nullptr;
}

// Visits an item before the contents of its submenu. The callable is passed down as the same
// object, so it can gather state over the whole tree.
template <class F> void each_item(const MenuRecord& menu, F&& f) {
    for (auto& item : menu.items) {
        f(item);
        if (item->submenu) each_item(*item->submenu, f);
    }
}

// Builds the records and widgets of one menu, calling itself for submenus. Menus own their items
// and items own their submenus, while the links upwards are weak, so there is no ownership cycle.
// On an error the records made so far go out of scope and their destructors release the widgets.
std::expected<std::shared_ptr<MenuRecord>, Error> build(const std::shared_ptr<AppCore>& core, MenuKind kind,
                                                        std::vector<MenuEntry>& entries,
                                                        const std::shared_ptr<MenuItemRecord>& parent) {
    auto menu = std::make_shared<MenuRecord>();
    menu->kind = kind;
    menu->parent = parent;
    menu->shell = kind == MenuKind::Bar ? gtk_menu_bar_new() : gtk_menu_new();
    // New widgets have a floating reference. Sinking it gives the record a reference of its own,
    // so the shell survives being removed from a container.
    g_object_ref_sink(menu->shell);
    for (auto& entry : entries) {
        if (kind == MenuKind::Bar && entry.kind != MenuEntry::Kind::Submenu)
            return std::unexpected(Error{fmt::format("a menu bar holds submenus only, not `{}`", entry.label)});
        auto item = std::make_shared<MenuItemRecord>();
        item->kind = entry.kind;
        item->id = entry.id;
        item->label = entry.label;
        item->enabled = entry.enabled;
        item->action = entry.action;
        item->about = entry.about;
        item->owner = menu;
        item->app = core;
        switch (entry.kind) {
        case MenuEntry::Kind::Item:
            if (entry.accelerator) {
                auto key = parse_accelerator(*entry.accelerator);
                if (!key) return std::unexpected(key.error());
                // The key is only stored here. It is bound once the menu is part of the bar passed
                // to set_menu_bar.
                item->key = *key;
            }
            break;
        case MenuEntry::Kind::Predefined: item->key = predefined_key_equivalent(entry.action); break;
        case MenuEntry::Kind::Separator:
        case MenuEntry::Kind::Submenu: break;
        }
        if (entry.kind == MenuEntry::Kind::Separator) item->widget = gtk_separator_menu_item_new();
        else if (entry.mnemonic) item->widget = gtk_menu_item_new_with_mnemonic(entry.label.c_str());
        else item->widget = gtk_menu_item_new_with_label(entry.label.c_str());
        g_object_ref_sink(item->widget);
        gtk_widget_set_sensitive(item->widget, entry.enabled);
        if (entry.kind == MenuEntry::Kind::Submenu) {
            // Nested menus are built as pop-ups even under a bar, so the rule that a bar holds
            // submenus only applies to its top level. Passing the item as parent sets the link
            // that root_of climbs.
            auto sub = build(core, MenuKind::Popup, entry.entries, item);
            if (!sub) return std::unexpected(sub.error());
            item->submenu = *sub;
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item->widget), item->submenu->shell);
        } else if (entry.kind != MenuEntry::Kind::Separator) {
            g_signal_connect_data(item->widget, "activate", G_CALLBACK(on_activate), new WeakItem(item),
                                  [](gpointer data, GClosure*) { delete static_cast<WeakItem*>(data); }, GConnectFlags(0));
            show_key(*item);
        }
        gtk_widget_show(item->widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu->shell), item->widget);
        menu->items.push_back(std::move(item));
    }
    return menu;
}

// Returns null both when the application is gone and when the caller is on another thread, so
// set_key_equivalent reports the same error for both.
std::shared_ptr<AppCore> main_core(const std::weak_ptr<AppCore>& weak) {
    auto core = weak.lock();
    return core && on_main_thread(*core) ? core : nullptr;
}

}  // namespace

void attach_menu_bar(AppCore& core, WindowRecord& window) {
    if (!core.menu_bar || !window.box || !window.options.menu_bar) return;
    GtkWidget* bar = core.menu_bar->shell;
    // A widget can have only one parent, so the first suitable window keeps the bar and later ones
    // go without.
    if (gtk_widget_get_parent(bar)) return;  // shown in another window
    gtk_box_pack_start(window.box, bar, FALSE, FALSE, 0);
    // Packing puts the bar after the existing children; moving it to position 0 puts it at the top
    // of the window.
    gtk_box_reorder_child(window.box, bar, 0);
    gtk_widget_show(bar);
}

void detach_menu_bar(AppCore& core, WindowRecord& window) {
    if (!core.menu_bar || !window.box) return;
    GtkWidget* bar = core.menu_bar->shell;
    // The parent check keeps this from pulling the bar out of another window. The container drops
    // its reference on removal, but the record's own keeps the bar alive for another window.
    if (gtk_widget_get_parent(bar) == GTK_WIDGET(window.box)) gtk_container_remove(GTK_CONTAINER(window.box), bar);
}

}  // namespace detail

using detail::MenuItemRecord;
using detail::MenuRecord;

MenuEntry::Kind MenuItem::kind() const { return record_->kind; }
const std::string& MenuItem::id() const { return record_->id; }
const std::string& MenuItem::label() const { return record_->label; }
bool MenuItem::enabled() const { return record_->enabled; }
std::optional<Predefined> MenuItem::predefined() const {
    // build copies the action for every kind of entry, so it has meaning only once the kind has
    // been checked.
    if (record_->kind != MenuEntry::Kind::Predefined) return std::nullopt;
    return record_->action;
}
std::optional<Menu> MenuItem::submenu() const {
    if (!record_->submenu) return std::nullopt;
    return Menu(record_->submenu);
}
KeyEquivalent MenuItem::key_equivalent() const { return record_->key; }

std::expected<void, Error> MenuItem::set_key_equivalent(const KeyEquivalent& key) const {
    auto core = detail::main_core(record_->app);
    if (!core) return std::unexpected(detail::main_thread_error());
    // Checked before anything changes, so a refused key leaves the old one working. An empty key
    // is allowed and removes the shortcut.
    if (!key.empty() && !keyval_of(key)) return std::unexpected(Error{fmt::format("invalid key `{}`", key.key)});
    detail::disconnect_key(*core, *record_);
    record_->key = key;
    detail::show_key(*record_);
    // Items outside the current bar only store and show the key; set_menu_bar binds it if their
    // menu is installed later.
    if (detail::on_current_bar(*core, *record_)) detail::connect_key(*core, record_);
    return {};
}

// Returns the direct children only. Each handle shares the record, so a change made through one is
// seen through the others.
std::vector<MenuItem> Menu::items() const {
    std::vector<MenuItem> out;
    for (auto& item : record_->items) out.emplace_back(item);
    return out;
}

std::expected<Menu, Error> create_menu(const App& app, MenuKind kind, std::vector<MenuEntry> entries) {
    const auto& core = app.core();
    if (!detail::on_main_thread(*core)) return std::unexpected(detail::main_thread_error());
    // The null parent marks this as a root menu, which is where root_of stops.
    auto menu = detail::build(core, kind, entries, nullptr);
    if (!menu) return std::unexpected(menu.error());
    return Menu(*menu);
}

std::expected<void, Error> set_menu_bar(const App& app, const Menu& bar) {
    const auto& core = app.core();
    if (!detail::on_main_thread(*core)) return std::unexpected(detail::main_thread_error());
    if (bar.record()->kind != MenuKind::Bar) return std::unexpected(Error{"the menu bar must be built as a bar"});
    if (core->menu_bar == bar.record()) return {};
    auto windows = detail::all_windows(*core);
    // The old bar has to leave its window and give up its keys while core->menu_bar still points
    // to it, because detach_menu_bar reads that pointer.
    if (core->menu_bar) {
        for (auto& w : windows) detail::detach_menu_bar(*core, *w);
        detail::each_item(*core->menu_bar, [&](const auto& item) { detail::disconnect_key(*core, *item); });
    }
    core->menu_bar = bar.record();
    // Keys are bound even if no window ends up showing the bar.
    detail::each_item(*core->menu_bar, [&](const auto& item) { detail::connect_key(*core, item); });
    for (auto& w : windows) detail::attach_menu_bar(*core, *w);
    return {};
}

std::optional<Menu> menu_bar(const App& app) {
    const auto& core = app.core();
    if (!detail::on_main_thread(*core) || !core->menu_bar) return std::nullopt;
    return Menu(core->menu_bar);
}

void add_menu_listener(const App& app, MenuHandler handler) {
    std::lock_guard lock(app.core()->menu_mutex);
    app.core()->menu_listeners.push_back(std::move(handler));
}

// These handlers hear only items of pop-ups shown in this window; deliver does not call them for
// the menu bar.
void add_window_menu_listener(const Window& window, MenuHandler handler) {
    std::lock_guard lock(window.record()->menu_mutex);
    window.record()->menu_handlers.push_back(std::move(handler));
}

std::expected<void, Error> popup_menu(const Window& window, const Menu& menu, double x, double y) {
    const auto& r = window.record();
    auto core = r->app.lock();
    if (!core || !detail::on_main_thread(*core)) return std::unexpected(detail::main_thread_error());
    if (!r->window) return std::unexpected(Error{fmt::format("the window `{}` is closed", r->label)});
    if (menu.record()->kind != MenuKind::Popup) return std::unexpected(Error{"a menu bar cannot pop up"});
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(r->window));
    if (!target || !gtk_widget_get_mapped(GTK_WIDGET(r->window)))
        return std::unexpected(Error{fmt::format("the window `{}` is not shown", r->label)});
    // NaN would pass through std::clamp unchanged, and rounding it to an integer has no defined
    // result.
    if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(Error{"the menu position must be finite"});
    // The limit keeps the rounded value within gint: 10.6 becomes 11, and 5e9 becomes 1000000.
    gint wx = static_cast<gint>(std::lround(std::clamp(x, -1e6, 1e6)));
    gint wy = static_cast<gint>(std::lround(std::clamp(y, -1e6, 1e6)));
    // The position is given relative to the overlay, while GTK needs it relative to the window. If
    // the overlay starts 30 pixels below the window's top, (10, 20) becomes (10, 50).
    if (r->overlay) gtk_widget_translate_coordinates(GTK_WIDGET(r->overlay), GTK_WIDGET(r->window), wx, wy, &wx, &wy);
    // Must be set before the menu opens, since deliver uses it to find the window's handlers. The
    // latest pop-up replaces the earlier window.
    menu.record()->shown_in = r;

    // The pop-up grabs the pointer from the press that asked for it; a command arrives after that press,
    // so the press is rebuilt from what the window kept of it.
    GdkEvent* trigger = gtk_get_current_event();
    if (!trigger) {
        trigger = gdk_event_new(GDK_BUTTON_PRESS);
        // Freeing the event drops a reference on its window, so one is taken here to match.
        trigger->button.window = GDK_WINDOW(g_object_ref(target));
        trigger->button.send_event = TRUE;
        trigger->button.time = r->have_press ? r->press_time : GDK_CURRENT_TIME;
        trigger->button.button = r->have_press ? r->press_button : 3;
        trigger->button.x_root = r->press_x_root;
        trigger->button.y_root = r->press_y_root;
        if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target)))
            gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    GtkMenu* popup = GTK_MENU(menu.record()->shell);
    if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(popup)); top && GTK_IS_WINDOW(top))
        gtk_window_set_transient_for(GTK_WINDOW(top), r->window);
    // A one-pixel rectangle with both gravities at north-west puts the menu's top left corner on
    // the requested point.
    const GdkRectangle at{wx, wy, 1, 1};
    // Returns without waiting for a choice, which arrives later through on_activate.
    gtk_menu_popup_at_rect(popup, target, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    return {};
}

}  // namespace velloro::framework
