#include "velloro/platform/desktop/badge.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <limits>

#include "desktop/gobject.hpp"

namespace velloro::platform::desktop::badge {

namespace {
constexpr char desktop_entry[] = "application://velloro-shell.desktop";
}  // namespace

void show_count(std::uint64_t count) noexcept {
    // No error is asked for: whatever fails, there is simply no badge.
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return;
    const auto shown = static_cast<std::int64_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(shown));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    // The floating parameters and the builder's contents pass to the signal.
    g_dbus_connection_emit_signal(bus.get(), nullptr, "/com/canonical/unity/launcherentry/velloro_shell",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", desktop_entry, &properties), nullptr);
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
}

}  // namespace velloro::platform::desktop::badge
