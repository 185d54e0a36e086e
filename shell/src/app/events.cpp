/*
 * Routes window events and run events to the parts of the shell that react to them. Events of
 * window "main" keep its saved frame and hidden state up to date, and a request to close it
 * becomes a hide. For preview windows only destruction matters, since the dock policy may then
 * have to change. Run events cover exit, reopening and opened URLs.
 */
#include "app/events.hpp"

#include <limits>
#include <memory>

#include "app/diagnostics.hpp"
#include "app/exit.hpp"
#include "app/open_url.hpp"
#include "app/shell.hpp"
#include "chrome/menu.hpp"
#include "chrome/preview_window.hpp"
#include "chrome/visibility.hpp"
#include "web/main_window.hpp"

namespace velloro::shell::app {

namespace {

using Kind = framework::WindowEvent::Kind;

void main_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event) {
    auto& shell = app.state<Shell>();
    switch (event.kind) {
        case Kind::Resized:
            chrome::refresh_window_hidden(app, window);
            shell.window_state->capture(app, window);
            break;
        case Kind::Moved:
            shell.window_state->capture(app, window);
            break;
        case Kind::CloseRequested:
            // Closing never destroys window "main": it only hides it.
            event.prevent_close();
            // The frame is captured and flushed before the window is hidden, so the hide cannot
            // influence what is saved.
            shell.window_state->capture(app, window);
            shell.window_state->flush();
            chrome::set_visible(app, false);
            break;
        case Kind::Destroyed:
            if (auto restored = chrome::menu::set_accelerators_suppressed(app, false); !restored)
                diagnostics::report("could not restore menu accelerators: {}", restored.error());
            // `run_exit_steps` repeats this reset and the `close_all` below, so both must bear
            // being called twice.
            shell.occlusion_observer.lock()->reset();
            shell.sidebar->close_all(app);
            break;
        case Kind::Unfocused:
            chrome::schedule_window_hidden_refresh(app);
            break;
        case Kind::Focused: {
            const bool hidden = chrome::visibility::is_hidden_now(window);
            chrome::sync_window_hidden_explicit(app, hidden);
            if (hidden) {
                std::uint64_t sequence;
                {
                    // The guard is gone before the dispatch, and the closure carries its own copy
                    // of the number. That number goes up by one, say from 41 to 42, and stays at
                    // the maximum rather than wrapping to 0.
                    auto state = shell.visibility.lock();
                    if (state->sequence < std::numeric_limits<std::uint64_t>::max()) ++state->sequence;
                    sequence = state->sequence;
                }
                (void)app.dispatch([app, sequence] { chrome::reconcile_window_hidden(app, sequence); });
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

void handle_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event) {
    if (window.label() == web::main_label) {
        main_window_event(app, window, event);
        return;
    }
    if (window.label().starts_with(chrome::preview_window::label_prefix) && event.kind == Kind::Destroyed) {
        auto main = app.window(web::main_label);
        // No main window and a failed visibility query both count as not visible. The window being
        // destroyed is excluded from the search below by its label.
        const bool main_visible = main && main->is_visible().value_or(false);
        if (!main_visible && !chrome::preview_window::has_other_preview_windows(app, window.label()))
            chrome::apply_dock_policy_while_hidden(app);
    }
}

framework::RunEventHandler make_run_event_handler(std::optional<drop::DropStagingDir> staging) {
    // Copies of the handler share one staging directory through this pointer, so the reset at exit
    // empties it for all of them.
    auto owned = std::make_shared<std::optional<drop::DropStagingDir>>(std::move(staging));
    return [owned](framework::App& app, const framework::RunEvent& event) {
        switch (event.kind) {
            case framework::RunEvent::Kind::Exit:
                owned->reset();  // taken out exactly once: the directory goes with its contents
                run_exit_steps(app);
                break;
            case framework::RunEvent::Kind::Reopen:
                web::show_main(app, std::nullopt);
                break;
            case framework::RunEvent::Kind::Opened: {
                const open_url::ShowMain show = [app](const std::string& route) { web::show_main(app, route); };
                // Text that does not parse as a URL is skipped, and the rest are still handled.
                for (const auto& text : event.urls)
                    if (auto url = web::web_url::parse(text)) open_url::receive(*url, show);
                break;
            }
            default:
                break;
        }
    };
}

}  // namespace velloro::shell::app
