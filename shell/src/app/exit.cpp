/*
 * Winds down the shell through whichever state objects are registered, skipping absent ones.
 * Settings are persisted before the readiness record goes and activations stop.
 */
#include "app/exit.hpp"

#include "app/instance.hpp"
#include "app/readiness.hpp"
#include "app/shell.hpp"
#include "notifications/notifications.hpp"

namespace velloro::shell::app {

void run_exit_steps(const framework::App& app) {
    if (auto shell = app.try_state<Shell>()) {
        shell->occlusion_observer.lock()->reset();
        shell->sidebar->close_all(app);
        shell->window_state->flush();
        const auto& data_dir = shell->launcher->data_dir();
        chrome::persist_latest_zoom(shell->zoom, shell->last_saved_zoom, data_dir);
        notifications::persist_latest_notifications(shell->notifications, shell->last_saved_notifications, data_dir);
        notifications::set_badge_count(app, 0);
    }
    if (auto ready = app.try_state<readiness::ShellReady>()) ready->remove_if_owned();
    // The instance lock outlives this call: it is released when the `PrimaryInstance` is
    // destroyed, so no other start becomes primary yet.
    if (auto primary = app.try_state<instance::PrimaryInstance>()) primary->shutdown();
}

}  // namespace velloro::shell::app
