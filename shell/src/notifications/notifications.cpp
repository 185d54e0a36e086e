#include "notifications/notifications.hpp"
#include "app/diagnostics.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gio/gio.h>
#include <limits>
#include <sstream>

#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/json.hpp>

namespace velloro::shell::notifications {

namespace json = platform::json;

std::string_view to_string(NotificationMode mode) noexcept {
    switch (mode) {
        case NotificationMode::Badge: return "badge";
        case NotificationMode::Both: return "both";
        case NotificationMode::Banner: return "banner";
    }
    return "banner";
}

NotificationMode mode_from_string(std::string_view text) noexcept {
    if (text == "badge") return NotificationMode::Badge;
    if (text == "both") return NotificationMode::Both;
    return NotificationMode::Banner;
}

namespace {

std::optional<NotificationRecord> read_settings(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    auto document = json::parse(text.str());
    if (!document || document->type != json::Type::Object) return std::nullopt;
    json::Record fields(*document, "struct NotificationRecord");
    NotificationRecord record;
    record.enabled = fields.required<bool>("enabled");
    if (auto mode = fields.optional<std::string>("mode")) record.mode = mode_from_string(*mode);
    if (fields.finish()) return std::nullopt;
    return record;
}

}  // namespace

NotificationController NotificationController::load(const std::filesystem::path& data_dir) {
    NotificationController controller;
    if (auto record = read_settings(data_dir / settings_file)) {
        controller.enabled = record->enabled;
        controller.mode = record->mode;
    }
    return controller;
}

std::expected<std::filesystem::path, platform::IoError> persist(const std::filesystem::path& data_dir,
                                                                NotificationRecord record) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(platform::IoError::from_errno(ec.value()));
    nlohmann::ordered_json object;
    object["enabled"] = record.enabled;
    object["mode"] = std::string(to_string(record.mode));
    auto path = data_dir / settings_file;
    auto written = platform::write_file_atomically(path, json::write_compact(object) + "\n", 0600);
    if (!written) {
        const auto* io = written.error().io_error();
        return std::unexpected(io ? *io : platform::IoError::other(written.error().display()));
    }
    return path;
}

void emit_badge(std::uint64_t count) noexcept {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    const auto shown = static_cast<std::int64_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(shown));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/velloro_shell",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", "application://velloro-shell.desktop", &properties),
                                  &error);
    g_clear_error(&error);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

void set_badge_count(const framework::App& app, std::uint64_t count) {
    if (!app.window("main")) return;
    if (app.on_main_thread()) emit_badge(count);
    else (void)app.dispatch([count] { emit_badge(count); });
}

namespace {
std::mutex action_mutex;
std::optional<framework::App> action_app;
}  // namespace

void install_action_handler(const framework::App& app) {
    std::lock_guard lock(action_mutex);
    if (!action_app) action_app = app;
}

std::optional<framework::App> action_handler_app() {
    std::lock_guard lock(action_mutex);
    return action_app;
}

}  // namespace velloro::shell::notifications

namespace velloro::shell::notifications {

void persist_latest_notifications(const notifications::SharedController& controller,
                                  const notifications::SharedLastSaved& last_saved,
                                  const std::filesystem::path& data_dir) {
    // Held for the whole save, so two saves never run at once; taken before the controller's lock.
    auto saved = last_saved->lock();
    const auto current = controller->lock()->record();
    if (*saved == current) return;
    auto written = notifications::persist(data_dir, current);
    if (!written) {
        app::diagnostics::report("could not save desktop shell notification state: {}", written.error().display());
        return;
    }
    *saved = current;
}

}  // namespace velloro::shell::notifications
