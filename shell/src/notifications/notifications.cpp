#include "notifications/notifications.hpp"

#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <sstream>

#include <velloro/platform/atomic_write.hpp>
#include <velloro/platform/desktop/badge.hpp>
#include <velloro/platform/json.hpp>

#include "app/diagnostics.hpp"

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

void set_badge_count(const framework::App& app, std::uint64_t count) {
    if (!app.window("main")) return;
    if (app.on_main_thread()) platform::desktop::badge::show_count(count);
    else (void)app.dispatch([count] { platform::desktop::badge::show_count(count); });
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
