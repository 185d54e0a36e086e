// The desktop's StatusNotifierWatcher, for tray tests: owns org.kde.StatusNotifierWatcher on the session
// bus, keeps the items that register (until their bus name goes), answers the watcher's properties, and
// logs each registration as a JSON line {"event":"registered","service":S,"sender":B} to the file named
// by STANDIN_WATCHER_LOG. It prints "ready" once it owns the name. A service that is an object path
// names that path of the sender; otherwise it is a bus name whose item lies at /StatusNotifierItem.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Stands in for a tray host's registry on the session bus, run by one GLib main loop. main
// connects, exports the object and then asks for the name; after that the loop dispatches the
// callbacks one at a time, so items and bus are shared without a lock. A registration stores an
// entry with a watch on its owner, and the end of that owner's name removes both. Property reads
// are answered from the same map.
constexpr const char* interface_xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>)xml";

struct Item {
    std::string entry;  // "BUSNAME/PATH", as the watcher lists it
    // Id of the name watch, needed to cancel it when the item goes.
    guint watch = 0;
};

std::map<std::string, Item> items;  // by the bus name that owns the item
GDBusConnection* bus = nullptr;

void log(const nlohmann::json& entry) {
    // The temporary stream closes at the end of the statement, so the line is in the file before
    // the signal or reply that follows. With the variable unset nothing is logged.
    if (const char* path = std::getenv("STANDIN_WATCHER_LOG")) std::ofstream(path, std::ios::app) << entry.dump() << "\n";
}

// The null destination broadcasts the signal to every subscriber.
void emit(const char* signal, const std::string& entry) {
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", signal,
                                  g_variant_new("(s)", entry.c_str()), nullptr);
}

// GLib also calls this when a watched name has no owner to begin with, so registering an absent
// name is soon followed by "unregistered".
void on_item_vanished(GDBusConnection*, const gchar* name, gpointer) {
    auto it = items.find(name);
    if (it == items.end()) return;
    // Copied because erase destroys the item, while the log and the signal still need its entry.
    const std::string entry = it->second.entry;
    g_bus_unwatch_name(it->second.watch);
    items.erase(it);
    log({{"event", "unregistered"}, {"service", entry}});
    emit("StatusNotifierItemUnregistered", entry);
}

// GDBus checks arguments against the XML first, so params is a single string for either method.
// Registering a host only gets the empty reply.
void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
          GDBusMethodInvocation* invocation, gpointer) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const bool is_path = service[0] == '/';
        // From sender ":1.42", service "/Tray" gives owner ":1.42" and entry ":1.42/Tray"; service
        // "org.example.Tray" gives that name as owner and entry
        // "org.example.Tray/StatusNotifierItem".
        const std::string owner = is_path ? sender : service;
        const std::string entry = owner + (is_path ? service : "/StatusNotifierItem");
        // One watch per owner: a repeat registration leaves the stored item alone but is still
        // logged and signalled.
        if (!items.contains(owner)) {
            Item item{entry, g_bus_watch_name_on_connection(bus, owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                            on_item_vanished, nullptr, nullptr)};
            items.emplace(owner, item);
        }
        log({{"event", "registered"}, {"service", service}, {"sender", sender}, {"entry", entry}});
        emit("StatusNotifierItemRegistered", entry);
    }
    // Comes last because it releases the invocation, and service points into its parameters.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
    const std::string p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder list;
    // The explicit type lets an empty map yield a valid empty array.
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& [owner, item] : items) g_variant_builder_add(&list, "s", item.entry.c_str());
    return g_variant_builder_end(&list);
}

const GDBusInterfaceVTable vtable = {call, property, nullptr, {}};

}  // namespace

int main() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "status-notifier-watcher: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    // Exported before the name is requested, so a client that sees the name appear finds the
    // object there.
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            // A piped stdout is block-buffered, so without the flush a waiting parent would not
            // see the line.
            std::fflush(stdout);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            std::fprintf(stderr, "status-notifier-watcher: the name is taken\n");
            g_main_loop_quit(static_cast<GMainLoop*>(data));
        },
        loop, nullptr);
    g_main_loop_run(loop);
    // Reached only after the name-lost callback quits the loop, hence the failure status.
    return 1;
}
