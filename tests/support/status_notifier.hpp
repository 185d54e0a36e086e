// status_notifier.hpp — what a desktop's tray host does with a StatusNotifierItem, for tests: list the
// items that registered with the watcher, read an item's properties, click its icon, read its dbusmenu
// layout and click its menu items. A connection of its own to the bus at `address`, blocking calls.
#pragma once
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <velloro/platform/command.hpp>

#include "private_bus.hpp"

namespace velloro::testing {

// The watcher stand-in (`program`) on the bus at `address`, ready once it owns the watcher's name.
class Watcher {
public:
    Watcher(const std::string& program, const std::string& address, const std::filesystem::path& log) {
        auto child = velloro::platform::Command(program)
                         .env("DBUS_SESSION_BUS_ADDRESS", address)
                         .env("STANDIN_WATCHER_LOG", log.string())
                         .stdout_mode(velloro::platform::Stdio::Piped)
                         .spawn();
        if (!child) return;
        child_.emplace(std::move(*child));
        // No line in 10 seconds, another word or a process that ended all leave ready_ false; the
        // child is kept all the same, so that the destructor ends it.
        ready_ = read_line_within(child_->stdout_pipe().get(), std::chrono::seconds(10)) == "ready";
    }
    ~Watcher() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    bool ready() const { return ready_; }

private:
    std::optional<velloro::platform::Child> child_;
    bool ready_ = false;
};

using VariantPtr = std::unique_ptr<GVariant, decltype([](GVariant* v) { if (v) g_variant_unref(v); })>;

// {"id", "label", "type", "children-display", "enabled", "children": [...]}, the properties present only.
inline nlohmann::json menu_node(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ formats hand over new references, released at the end; the "&s" lookups below only
    // point into props, so each string has to be copied into the JSON before that.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    nlohmann::json out = {{"id", id}};
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) out["label"] = label;
    const char* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type)) out["type"] = type;
    const char* display = nullptr;
    if (g_variant_lookup(props, "children-display", "&s", &display)) out["children-display"] = display;
    // The TRUE is only a starting value: an item without "enabled" gets no such key in the JSON,
    // and the reader has to apply the default.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) out["enabled"] = static_cast<bool>(enabled);
    out["children"] = nlohmann::json::array();
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each element is wrapped in a variant, the v of av, so it takes two steps to get to the
        // inner (ia{sv}av) that the recursion expects.
        VariantPtr boxed(g_variant_get_child_value(children, i));
        VariantPtr child(g_variant_get_variant(boxed.get()));
        out["children"].push_back(menu_node(child.get()));
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}

class TrayHost {
public:
    explicit TrayHost(const std::string& address) {
        // The message-bus flag makes GLib send the Hello that a bus requires before other calls.
        // With no GError passed in, a failure shows only as a null bus_, which connected() reports
        // and call() checks.
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~TrayHost() {
        if (bus_) g_object_unref(bus_);
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;
    bool connected() const { return bus_ != nullptr; }

    // "BUSNAME/PATH" of every registered item.
    std::vector<std::string> items() {
        std::vector<std::string> out;
        VariantPtr v(get("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisteredStatusNotifierItems"));
        if (!v) return out;
        for (gsize i = 0; i < g_variant_n_children(v.get()); ++i) {
            const char* s = nullptr;
            g_variant_get_child(v.get(), i, "&s", &s);
            out.emplace_back(s);
        }
        return out;
    }

    // Splits at the first slash and leaves it with the path: ":1.5/StatusNotifierItem" gives
    // ":1.5" and "/StatusNotifierItem". An entry without a slash makes substr throw
    // std::out_of_range.
    static std::pair<std::string, std::string> split(const std::string& entry) {
        const auto slash = entry.find('/');
        return {entry.substr(0, slash), entry.substr(slash)};
    }

    VariantPtr item_property(const std::string& entry, const char* name) {
        auto [service, path] = split(entry);
        return VariantPtr(get(service, path, "org.kde.StatusNotifierItem", name));
    }
    std::string item_text(const std::string& entry, const char* name) {
        auto v = item_property(entry, name);
        // The type is checked first because g_variant_get_string accepts string-like types only.
        // An object path is let through too, as menu() and click_menu_item() read "Menu" through
        // here. Another type, or a property that could not be read, gives "".
        return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(v.get(), nullptr)
               : v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(v.get(), nullptr)
                                                                                 : "";
    }

    // Activate, SecondaryActivate or ContextMenu at (x, y).
    bool click_icon(const std::string& entry, const char* method, int x = 10, int y = 10) {
        auto [service, path] = split(entry);
        // VariantPtr takes the reply only to release it: what counts is that one came, even an
        // empty one, since a failed call gives null.
        return VariantPtr(call(service, path, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", x, y))) != nullptr;
    }

    // The whole menu of the item, root first; null when it cannot be read.
    nlohmann::json menu(const std::string& entry) {
        auto [service, path] = split(entry);
        const std::string menu_path = item_text(entry, "Menu");
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        // Asks for parent 0, the root, with depth -1, all levels, and an empty list of names,
        // which means every property. g_variant_new takes over the contents of the builder, so it
        // is not cleared here.
        VariantPtr reply(call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(iias)", 0, -1, &names)));
        if (!reply) return nullptr;
        // The reply is a revision followed by the layout, so the tree is child 1.
        VariantPtr layout(g_variant_get_child_value(reply.get(), 1));
        return menu_node(layout.get());
    }

    bool click_menu_item(const std::string& entry, int id) {
        auto [service, path] = split(entry);
        const std::string menu_path = item_text(entry, "Menu");
        return VariantPtr(call(service, menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u))) != nullptr;
    }

private:
    GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                   GVariant* params) {
        if (!bus_) return nullptr;
        // The caller owns the returned reference, hence the VariantPtr around each use. The 5000
        // ms limit turns a peer that does not answer into null, the same as an error reply.
        return g_dbus_connection_call_sync(bus_, service.c_str(), path.c_str(), interface, method, params, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    GVariant* get(const std::string& service, const std::string& path, const char* interface, const char* name) {
        VariantPtr reply(call(service, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name)));
        if (!reply) return nullptr;
        GVariant* boxed = nullptr;
        // Properties.Get wraps the value in a variant; "v" unpacks it into a reference of its own,
        // so it outlives reply.
        g_variant_get(reply.get(), "(v)", &boxed);
        return boxed;
    }

    GDBusConnection* bus_ = nullptr;
};

// The first item of a menu tree (depth first) whose label is `label`; its id, or -1.
inline int menu_item_id(const nlohmann::json& node, const std::string& label) {
    // A node without a label counts as "", so searching for "" finds the first unlabelled node.
    // `node` must be an object: value() throws on the null that menu() returns when the reading
    // fails.
    if (node.value("label", "") == label) return node["id"];
    for (const auto& child : node["children"])
        if (int id = menu_item_id(child, label); id >= 0) return id;
    return -1;
}

}  // namespace velloro::testing
