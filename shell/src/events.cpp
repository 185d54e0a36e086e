/*
 * Turns window and run events into changes of the shared Shell state. Window events are told apart
 * by label: the main window's keep its saved geometry and hidden state current, while a preview
 * window matters only when it is destroyed. Run events go through one handler that owns the
 * staging directory and, on exit, deletes it before the exit steps save what is left and release
 * the instance. State reached through lock() is held only for the statement or block that uses it.
 */
#include "events.hpp"

#include <cstdio>
#include <limits>
#include <memory>

#include "instance.hpp"
#include "main_window.hpp"
#include "menu.hpp"
#include "notifications.hpp"
#include "open_url.hpp"
#include "preview_window.hpp"
#include "readiness.hpp"
#include "shell.hpp"
#include "visibility.hpp"
#include "zoom.hpp"

namespace velloro::shell {

namespace {

using Kind = framework::WindowEvent::Kind;

void main_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event) {
    auto& shell = app.state<Shell>();
    switch (event.kind) {
        case Kind::Resized:
            refresh_window_hidden(app);
            shell.window_state->capture(window);
            break;
        case Kind::Moved:
            shell.window_state->capture(window);
            break;
        case Kind::CloseRequested:
            // Closing never destroys window "main": it only hides it.
            event.prevent_close();
            // Captured and flushed while the window is still shown, before set_visible hides it.
            shell.window_state->capture(window);
            shell.window_state->flush();
            (void)set_visible(app, false);
            break;
        case Kind::Destroyed:
            // A failure is only logged, so the observer and the sidebar below are still cleaned
            // up.
            if (auto restored = menu::set_accelerators_suppressed(app, false); !restored)
                std::fprintf(stderr, "Velloro: could not restore menu accelerators: %s\n", restored.error().c_str());
            shell.occlusion_observer.lock()->reset();
            shell.sidebar->close_all();
            break;
        case Kind::Unfocused:
            schedule_window_hidden_refresh(app);
            break;
        case Kind::Focused: {
            // A failing query counts as visible, not minimized and not occluded.
            const bool hidden = !window.is_visible().value_or(true) || window.is_minimized().value_or(false) ||
                                window.is_occluded().value_or(false);
            sync_window_hidden_explicit(app, hidden);
            if (hidden) {
                // The number is copied out so that the lock is released before the dispatch; its
                // mutex is not recursive, and a reconcile that locked the state on this thread
                // would otherwise hang. At the largest value the counter stays put instead of
                // wrapping to 0.
                std::uint64_t sequence;
                {
                    auto state = shell.visibility.lock();
                    if (state->sequence < std::numeric_limits<std::uint64_t>::max()) ++state->sequence;
                    sequence = state->sequence;
                }
                (void)app.dispatch([app, sequence] { reconcile_window_hidden(app, sequence); });
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

void handle_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event) {
    if (window.label() == main_label) {
        main_window_event(app, window, event);
        return;
    }
    if (window.label().starts_with(preview_window::label_prefix) && event.kind == Kind::Destroyed) {
        auto main = app.window(main_label);
        // A main window that is missing or whose query fails counts as not visible, the opposite
        // of the default used on focus.
        const bool main_visible = main && main->is_visible().value_or(false);
        if (!main_visible && !preview_window::has_other_preview_windows(app, window.label()))
            apply_dock_policy_while_hidden(app);
    }
}

// State that was never registered is skipped, so this also works when the program exits early in
// its start. The primary instance is shut down last, after everything has been saved.
void run_exit_steps(const framework::App& app) {
    if (auto shell = app.try_state<Shell>()) {
        shell->occlusion_observer.lock()->reset();
        shell->sidebar->close_all();
        shell->window_state->flush();
        const auto& data_dir = shell->launcher->data_dir();
        persist_latest_zoom(shell->zoom, shell->last_saved_zoom, data_dir);
        persist_latest_notifications(shell->notifications, shell->last_saved_notifications, data_dir);
        notifications::set_badge_count(app, 0);
    }
    if (auto ready = app.try_state<readiness::ShellReady>()) ready->remove_if_owned();
    if (auto primary = app.try_state<instance::PrimaryInstance>()) primary->shutdown();
}

framework::RunEventHandler make_run_event_handler(std::optional<DropStagingDir> staging) {
    // DropStagingDir can be moved but not copied. Behind a shared pointer the handler stays
    // copyable, its copies share one directory, and the const call operator can still reset it; a
    // further Exit finds it empty.
    auto owned = std::make_shared<std::optional<DropStagingDir>>(std::move(staging));
    return [owned](framework::App& app, const framework::RunEvent& event) {
        switch (event.kind) {
            case framework::RunEvent::Kind::Exit:
                owned->reset();  // taken out exactly once: the directory goes with its contents
                run_exit_steps(app);
                break;
            case framework::RunEvent::Kind::Reopen:
                show_main(app, std::nullopt);
                break;
            case framework::RunEvent::Kind::Opened: {
                const open_url::ShowMain show = [app](const std::string& route) { show_main(app, route); };
                // Each URL is handled by itself: one that does not parse is passed over and the
                // rest are still received.
                for (const auto& text : event.urls)
                    if (auto url = web_url::parse(text)) open_url::receive(*url, show);
                break;
            }
            default:
                break;
        }
    };
}

}  // namespace velloro::shell
