#include "chrome/visibility.hpp"

#include "app/shell.hpp"
#include "chrome/dock_icon.hpp"
#include "chrome/preview_window.hpp"
#include "web/main_window.hpp"

namespace velloro::shell::chrome {

namespace {

void record_hidden(const framework::App& app, bool hidden) {
    auto shell = app.try_state<app::Shell>();
    if (!shell) return;
    auto state = shell->visibility.lock();
    if (state->hidden != hidden) {
        state->hidden = hidden;
        ++state->revision;
    }
}

}  // namespace

std::expected<void, std::string> set_visible(const framework::App& app, bool visible) {
    auto window = app.window(web::main_label);
    if (!window) return {};
    if (visible) {
        app.set_activation_policy(framework::ActivationPolicy::Regular);
        apply_macos_dock_icon(app);
        if (auto shown = window->present(); !shown) return std::unexpected(shown.error().message);
    } else {
        if (auto hidden = window->hide(); !hidden) return std::unexpected(hidden.error().message);
        apply_dock_policy_while_hidden(app);
    }
    record_hidden(app, !visible);
    return {};
}

void refresh_window_hidden(const framework::App& app) {
    auto window = app.window(web::main_label);
    if (!window) return;
    const bool visible = window->is_visible().value_or(true);
    const bool minimized = window->is_minimized().value_or(false);
    record_hidden(app, !visible || minimized);
}

void schedule_window_hidden_refresh(const framework::App& app) {
    (void)app.dispatch([app] { refresh_window_hidden(app); });
}

void sync_window_hidden_explicit(const framework::App& app, bool hidden) { record_hidden(app, hidden); }

void reconcile_window_hidden(const framework::App& app, std::uint64_t sequence) {
    auto shell = app.try_state<app::Shell>();
    if (!shell || shell->visibility.lock()->sequence != sequence) return;
    refresh_window_hidden(app);
}

void apply_dock_policy_while_hidden(const framework::App& app) {
    bool keep_tile = false;
    if (auto shell = app.try_state<app::Shell>(); shell && shell->notifications) {
        const auto settings = shell->notifications->lock()->record();
        keep_tile = settings.enabled && settings.mode != notifications::NotificationMode::Banner;
    }
    if (!keep_tile) {
        app.set_activation_policy(framework::ActivationPolicy::Accessory);
        return;
    }
    app.set_activation_policy(framework::ActivationPolicy::Regular);
    apply_macos_dock_icon(app);
}

void sync_dock_policy_with_notification_mode(const framework::App& app) {
    (void)app.dispatch([app] {
        auto window = app.window(web::main_label);
        // A failed query counts as visible: a visible window keeps its policy.
        if (!window || window->is_visible().value_or(true) || preview_window::has_open_preview_windows(app)) return;
        apply_dock_policy_while_hidden(app);
    });
}

}  // namespace velloro::shell::chrome
