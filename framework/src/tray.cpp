// tray.cpp — the StatusNotifierItem protocol over GDBus, with the menu exported by libdbusmenu-glib.
#include "velloro/framework/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>

#include "core.hpp"

namespace velloro::framework {
namespace detail {

// All state of one tray icon. GDBus callbacks receive its raw address, so it must stay at one
// place until the destructor has withdrawn them. It refers to the application weakly, because the
// application's core owns it through its trays list.
struct TrayRecord {
    std::weak_ptr<AppCore> app;
    std::string id, tooltip, title;
    bool item_is_menu = true;
    TrayIconHandler on_icon_event;
    std::optional<Menu> menu;

    GObjectPtr<GDBusConnection> bus;
    std::string bus_name, item_path, menu_path;
    RefPtr<GVariant, g_variant_unref> pixmaps;
    RefPtr<GDBusNodeInfo, g_dbus_node_info_unref> node;
    // Zero means not registered. The destructor relies on this to undo just the steps that
    // create_tray completed.
    guint object_id = 0, owner_id = 0, watch_id = 0;
    // Two independent conditions, set by separate bus callbacks in either order;
    // register_with_watcher needs both.
    bool name_owned = false, watcher_present = false;
    GObjectPtr<DbusmenuServer> menu_server;
    GObjectPtr<DbusmenuMenuitem> menu_root;

    // Runs before the members are destroyed, so the bus connection is still there for the
    // unregistration. The watch and the name go first, as their callbacks use this record.
    ~TrayRecord() {
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (owner_id) g_bus_unown_name(owner_id);
        if (object_id && bus) g_dbus_connection_unregister_object(bus.get(), object_id);
    }
};

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// The interface as the bus sees it. GDBus passes on only what is declared here, so a new property
// or method needs an entry here and a branch in get_property or call_method.
constexpr const char* item_xml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/><property name="IconThemePath" type="s" access="read"/>
<property name="IconName" type="s" access="read"/><property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/><property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/><property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/><property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/><property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/><signal name="NewOverlayIcon"/>
<signal name="NewToolTip"/><signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

// The image as the protocol carries it: ARGB32 in network byte order, one entry per size.
std::optional<RefPtr<GVariant, g_variant_unref>> pixmaps_of(const std::vector<std::uint8_t>& png) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return std::nullopt;
    bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    // Close is called even after a failed write, because a loader must be closed before its last
    // reference goes; hence its place on the left of the &&.
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    // The image belongs to the loader and is valid only as long as the loader lives.
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!image || gdk_pixbuf_get_bits_per_sample(image) != 8) return std::nullopt;
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
    const bool alpha = gdk_pixbuf_get_has_alpha(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    std::vector<guchar> argb;
    argb.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows may be padded, so the row offset uses the stride and not width * channels. With
            // 3 channels, width 2 and stride 8, pixel (1, 1) starts at 8 + 3 = 11, not at 9.
            const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
            // Written byte by byte, so the order does not depend on the host: RGBA 10, 20, 30, 40
            // becomes 40, 10, 20, 30. An image without alpha gets 255, fully opaque.
            argb.insert(argb.end(), {alpha ? p[3] : guchar(255), p[0], p[1], p[2]});
        }
    // Copies the pixels, so the vector may go. The result is floating, and the "@ay" below takes
    // it over.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
    // Sinks the floating reference, giving the record one it owns across many property reads.
    return RefPtr<GVariant, g_variant_unref>(g_variant_ref_sink(g_variant_builder_end(&list)));
}

// With no children to infer it from, the element type has to be given.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// GDBus takes over the value returned. New values are floating and can be handed over as they are;
// a stored one needs an extra reference.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
    auto* tray = static_cast<TrayRecord*>(data);
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(tray->id.c_str());
    if (p == "Title") return g_variant_new_string(tray->title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // Without the added reference, the first read would release the record's own image.
    if (p == "IconPixmap") return g_variant_ref(tray->pixmaps.get());
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    // The fields are icon name, icon pixmaps, title and text; the tooltip goes in as the title.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tray->tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(tray->item_is_menu);
    // The property has type "o", so an empty string is not allowed when there is no menu; a valid
    // path that nothing is exported at stands in.
    if (p == "Menu") return g_variant_new_object_path(tray->menu ? tray->menu_path.c_str() : "/NO_DBUSMENU");
    return g_variant_new_string("");  // the icon and movie names: the image is the pixmap
}

// Turns the host's calls into icon events. The protocol makes one call per click, so each is
// reported as a single Up event. Scroll gets a reply but no event.
void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
    auto* tray = static_cast<TrayRecord*>(data);
    const std::string_view m = method;
    std::optional<TrayIconEvent::Button> button;
    if (m == "Activate") button = TrayIconEvent::Button::Left;
    else if (m == "ContextMenu") button = TrayIconEvent::Button::Right;
    else if (m == "SecondaryActivate") button = TrayIconEvent::Button::Middle;
    // Replies before the handler runs, so a slow handler does not keep the desktop waiting, and
    // the early return below cannot leave a call unanswered.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto core = tray->app.lock();
    if (!button || !core || core->exiting || !tray->on_icon_event) return;
    TrayIconEvent event{*button, TrayIconEvent::ButtonState::Up, {}};
    // Reached only with a button set, which means a method with two integer arguments. Scroll's
    // (is) would not fit this format.
    g_variant_get(parameters, "(ii)", &event.position.x, &event.position.y);
    tray->on_icon_event(App(core), event);
}

const GDBusInterfaceVTable item_vtable = {call_method, get_property, nullptr, {}};

// A watcher looks for the item of a bus name at /StatusNotifierItem; an item elsewhere is named by its path.
void register_with_watcher(TrayRecord& tray) {
    // Called when the name is acquired and whenever a watcher appears; whichever comes second gets
    // past this test.
    if (!tray.name_owned || !tray.watcher_present) return;
    const std::string& service = tray.item_path == "/StatusNotifierItem" ? tray.bus_name : tray.item_path;
    // No callback is given, so the reply is ignored and a failed registration goes unreported.
    g_dbus_connection_call(tray.bus.get(), watcher_name, "/StatusNotifierWatcher", watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", service.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// dbusmenu labels mark their access key with "_"; ours have none.
std::string menu_label(const std::string& label) {
    // Doubling makes the underscore literal: "save_as" becomes "save__as" and is shown as
    // "save_as".
    std::string out;
    for (char c : label) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    // The menu item may have been destroyed while the desktop still shows its entry; the
    // activation is then ignored.
    if (auto item = static_cast<std::weak_ptr<MenuItemRecord>*>(data)->lock()) activate_menu_item(item);
}

// Copies the menu into dbusmenu entries, depth first: a submenu's children are added to its entry
// before that entry joins the parent.
void add_items(DbusmenuMenuitem* parent, const MenuRecord& menu) {
    for (const auto& item : menu.items) {
        GObjectPtr<DbusmenuMenuitem> entry(dbusmenu_menuitem_new());
        if (item->kind == MenuEntry::Kind::Separator) {
            dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item->label).c_str());
            dbusmenu_menuitem_property_set_bool(entry.get(), DBUSMENU_MENUITEM_PROP_ENABLED, item->enabled);
        }
        if (item->kind == MenuEntry::Kind::Submenu && item->submenu) {
            dbusmenu_menuitem_property_set(entry.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                           DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
            add_items(entry.get(), *item->submenu);
        } else if (item->kind == MenuEntry::Kind::Item || item->kind == MenuEntry::Kind::Predefined) {
            // Each entry's closure owns a weak pointer of its own, freed with the closure, so the
            // exported tree does not keep menu items alive.
            g_signal_connect_data(entry.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                                  new std::weak_ptr<MenuItemRecord>(item),
                                  [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuItemRecord>*>(data); },
                                  GConnectFlags(0));
        }
        // The parent takes its own reference; the one held by entry ends with this iteration.
        dbusmenu_menuitem_child_append(parent, entry.get());
    }
}

}  // namespace
}  // namespace detail

// Checks and decodes the options first, then exports the object and the menu, and only then asks
// for the bus name. On an early return the only reference to the record goes, and its destructor
// withdraws what was registered so far.
std::expected<void, Error> create_tray(const App& app, TrayOptions options) {
    using namespace detail;
    const auto& core = app.core();
    if (!on_main_thread(*core)) return std::unexpected(main_thread_error());
    if (options.menu && options.menu->record()->kind != MenuKind::Popup)
        return std::unexpected(Error{"a tray menu must be a pop-up menu"});
    auto tray = std::make_shared<TrayRecord>();
    tray->app = core;
    tray->id = options.id;
    tray->tooltip = options.tooltip;
    tray->title = core->context.application_name;
    tray->item_is_menu = options.menu_on_left_click;
    tray->on_icon_event = std::move(options.on_icon_event);
    tray->menu = options.menu;
    auto pixmaps = pixmaps_of(options.icon_png);
    if (!pixmaps) return std::unexpected(Error{"the tray icon is not a PNG image that can be decoded"});
    tray->pixmaps = std::move(*pixmaps);

    GError* error = nullptr;
    // The session connection is shared within the process; this holds one reference to it.
    tray->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!tray->bus) {
        Error e{fmt::format("cannot reach the session bus for the tray: {}", error ? error->message : "unknown error")};
        g_clear_error(&error);
        return std::unexpected(std::move(e));
    }
    // One connection serves every tray of the process: each has paths of its own.
    static std::atomic<unsigned> serial{0};
    // Counts from 1. In process 1234 the first tray gets the name ending in "-1234-1" with
    // /StatusNotifierItem and /MenuBar; the second gets "-1234-2" with /StatusNotifierItem2 and
    // /MenuBar2.
    const unsigned n = ++serial;
    tray->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), n);
    tray->item_path = n == 1 ? "/StatusNotifierItem" : fmt::format("/StatusNotifierItem{}", n);
    tray->menu_path = n == 1 ? "/MenuBar" : fmt::format("/MenuBar{}", n);
    tray->node.reset(g_dbus_node_info_new_for_xml(item_xml, nullptr));
    // Exported before the name is requested, so a watcher told of the item finds it answering. The
    // record is passed without a reference.
    tray->object_id = g_dbus_connection_register_object(tray->bus.get(), tray->item_path.c_str(), tray->node->interfaces[0],
                                                        &item_vtable, tray.get(), nullptr, &error);
    if (!tray->object_id) {
        Error e{fmt::format("cannot export the tray icon: {}", error ? error->message : "unknown error")};
        g_clear_error(&error);
        return std::unexpected(std::move(e));
    }
    if (tray->menu) {
        tray->menu_server.reset(dbusmenu_server_new(tray->menu_path.c_str()));
        tray->menu_root.reset(dbusmenu_menuitem_new());
        add_items(tray->menu_root.get(), *tray->menu->record());
        dbusmenu_server_set_root(tray->menu_server.get(), tray->menu_root.get());
    }
    auto* raw = tray.get();
    // With DO_NOT_QUEUE, a name already taken is not waited for: name_owned stays false and the
    // item is never announced.
    tray->owner_id = g_bus_own_name_on_connection(
        tray->bus.get(), tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* t = static_cast<TrayRecord*>(data);
            t->name_owned = true;
            register_with_watcher(*t);
        },
        nullptr, raw, nullptr);
    // Every new owner of the watcher's name is a desktop that has not heard of us yet.
    tray->watch_id = g_bus_watch_name_on_connection(
        tray->bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* t = static_cast<TrayRecord*>(data);
            t->watcher_present = true;
            register_with_watcher(*t);
        },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayRecord*>(data)->watcher_present = false; },
        raw, nullptr);
    if (options.on_menu_event) add_menu_listener(app, std::move(options.on_menu_event));
    // The core's list now keeps the record alive. Moving the pointer does not move the record, so
    // raw stays valid for the callbacks.
    core->trays.push_back(std::move(tray));
    return {};
}

}  // namespace velloro::framework
