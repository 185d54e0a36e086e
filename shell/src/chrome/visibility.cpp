/*
 * Tracks whether the page of window "main" can be seen, tells the page about changes and sets the
 * Dock policy to match. Showing and hiding store a known value, while window events, occlusion
 * callbacks and the page's own question compute it from window queries. Both ways write one locked
 * state and act on the result after the lock is released. The revision counts changes of the flag;
 * the sequence also moves when a refresh is scheduled or a value is set explicitly, which is how a
 * delayed refresh notices that it is out of date.
 */
#include "chrome/visibility.hpp"

#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <velloro/framework/native_occlusion.h>

#include "app/shell.hpp"
#include "chrome/dock_icon.hpp"
#include "chrome/preview_window.hpp"
#include "web/main_window.hpp"
#include "web/window_commands.hpp"

namespace velloro::shell::chrome::visibility {

nlohmann::ordered_json WindowVisibilityState::to_json() const {
    nlohmann::ordered_json j;
    j["hidden"] = hidden;
    j["revision"] = revision;
    return j;
}

// The `?.` makes the script do nothing on a page that has not defined the function yet. For
// example, (true, 2) gives "window.__velloroSetWindowHidden?.(true, 2);".
std::string push_script(bool hidden, std::uint64_t revision) {
    return fmt::format("window.__velloroSetWindowHidden?.({}, {});", hidden ? "true" : "false", revision);
}

// The fallbacks lean towards visible, so a failing query cannot by itself make the page believe it
// is hidden. The occlusion query runs only when the first two have not settled the answer.
bool is_hidden_now(const framework::Window& window) {
    return !window.is_visible().value_or(true) || window.is_minimized().value_or(false) ||
           macos_occlusion::is_window_occluded(window);
}

framework::ActivationPolicy policy_while_hidden(std::optional<std::pair<bool, notifications::NotificationMode>> settings) {
    using notifications::NotificationMode;
    // The optional is tested before it is read. Enabled with Both gives Regular; disabled with
    // Badge stops at the flag and gives Accessory.
    const bool badge = settings && settings->first &&
                       (settings->second == NotificationMode::Badge || settings->second == NotificationMode::Both);
    return badge ? framework::ActivationPolicy::Regular : framework::ActivationPolicy::Accessory;
}

namespace macos_occlusion {

// The source is left with null pointers, so its destructor removes nothing and the observation has
// one owner.
OcclusionObserverGuard::OcclusionObserverGuard(OcclusionObserverGuard&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

OcclusionObserverGuard& OcclusionObserverGuard::operator=(OcclusionObserverGuard&& other) noexcept {
    // On a self-move, release() would end the observation and leave nothing to take over.
    if (this != &other) {
        // The observation held so far has to end here, or overwriting the pointers would leave it
        // registered with nobody to remove it.
        release();
        token_ = std::exchange(other.token_, nullptr);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

void OcclusionObserverGuard::release() noexcept {
    // The observer goes first: no callback may reach a freed context.
    if (token_) velloro_macos_remove_occlusion_observer(std::exchange(token_, nullptr));
    // Each pointer is cleared as it is used, so a second call finds null, and deleting null does
    // nothing.
    delete std::exchange(context_, nullptr);
}

namespace {
void* native_window(const framework::Window& window) {
    auto handle = window.native_handle();
    return handle ? *handle : nullptr;
}
}  // namespace

std::optional<OcclusionObserverGuard> observe_window(const framework::Window& window, framework::App app) {
    void* native = native_window(window);
    if (!native) return std::nullopt;
    // The C callback gets a plain pointer, so the handle lives on the heap, where its address
    // stays the same while the guard is moved around.
    auto* context = new framework::App(std::move(app));
    void* token = velloro_macos_observe_window_occlusion(native, context, &on_occlusion_change);
    if (!token) {
        // No guard exists yet on this path, so the context has to be freed by hand.
        delete context;
        return std::nullopt;
    }
    return OcclusionObserverGuard(token, context);
}

bool is_window_occluded(const framework::Window& window) { return velloro_macos_window_is_occluded(native_window(window)); }

void on_occlusion_change(void* context, bool) {
    // The flag is not used: the hidden state is computed afresh from all three queries.
    if (context) handle_macos_occlusion_change(*static_cast<framework::App*>(context));
}

}  // namespace macos_occlusion

namespace {

// Stops at the largest value instead of wrapping to 0, which would make a newer revision look
// older.
std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

}  // namespace

void window_visibility_get(web::command_table::Call& call) {
    auto window = web::window_commands::window_of(call.app, call.webview);
    if (!window) return call.responder.reject(std::move(window.error()));
    // Queried before the lock is taken, so the state is not held during calls into the window
    // system.
    const bool hidden = is_hidden_now(*window);
    WindowVisibilityState answer;
    {
        auto state = call.shell->visibility.lock();
        // A change found here is stored but not pushed, since the answer carries it. Visible at
        // revision 7 with a covered window is answered as hidden at revision 8, and a later
        // refresh that also finds it hidden has nothing to report.
        if (state->hidden != hidden) {
            state->hidden = hidden;
            state->revision = plus_one(state->revision);
            state->sequence = plus_one(state->sequence);
        }
        answer = {state->hidden, state->revision};
    }
    call.responder.resolve_ordered(answer.to_json());
}

void window_set_theme(web::command_table::Call& call, std::string text) {
    // Stays empty for "system", which means no theme of the application's own.
    std::optional<framework::Theme> theme;
    if (text == "light") theme = framework::Theme::Light;
    else if (text == "dark") theme = framework::Theme::Dark;
    else if (text != "system") return call.responder.reject(fmt::format("Unsupported window theme: {}", text));
    auto window = web::window_commands::window_of(call.app, call.webview);
    if (!window) return call.responder.reject(std::move(window.error()));
    // A request from another window changes that window's theme but leaves the stored one alone.
    if (call.webview.label() == web::main_label) *call.shell->theme.lock() = theme;
    if (auto set = window->set_theme(theme); !set) return call.responder.reject(std::move(set.error().message));
    call.responder.resolve(nullptr);
}

}  // namespace velloro::shell::chrome::visibility

namespace velloro::shell::chrome {

using visibility::plus_one;

namespace {

// Stores a computed state; returns the new revision when it changed. With `only_at`, only while the
// sequence is still that value.
std::optional<std::uint64_t> store_computed(app::Shell& shell, bool hidden, std::optional<std::uint64_t> only_at) {
    auto state = shell.visibility.lock();
    // Checked under the same lock as the write, so no change can slip in between.
    if (only_at && state->sequence != *only_at) return std::nullopt;
    if (state->hidden == hidden) return std::nullopt;
    state->hidden = hidden;
    state->revision = plus_one(state->revision);
    // Moving the sequence voids the remaining tries of the same schedule: if a refresh made for 10
    // stores a change, the sequence becomes 11 and a later try for 10 is refused.
    state->sequence = only_at ? plus_one(*only_at) : plus_one(state->sequence);
    return state->revision;
}

// A missing `Shell` counts as quitting, so callers may use app.state once this has returned false.
bool quitting(const framework::App& app) {
    auto shell = app.try_state<app::Shell>();
    return !shell || shell->launcher->quitting();
}

// The delayed part of a scheduled refresh: still worth doing while the window is not hidden and no
// newer change has happened.
bool refresh_still_due(const framework::App& app, std::uint64_t sequence) {
    if (quitting(app)) return false;
    auto state = app.state<app::Shell>().visibility.lock();
    return !state->hidden && state->sequence == sequence;
}

}  // namespace

void set_visible(const framework::App& app, bool visible) {
    auto window = app.window(web::main_label);
    if (!window) return;
    auto& shell = app.state<app::Shell>();
    if (visible) {
        // The regular policy is set before the window is shown and focused.
        app.set_activation_policy(framework::ActivationPolicy::Regular);
        if (app.on_main_thread()) apply_macos_dock_icon(app);
        const bool shown = window->show().has_value();
        (void)window->unminimize();
        (void)window->set_focus();
        // Recording the frame starts again only if the window was really shown.
        shell.window_state->set_capture_enabled(shown);
        sync_window_hidden_explicit(app, false);
    } else {
        // The frame of a hidden window is never recorded.
        shell.window_state->set_capture_enabled(false);
        (void)window->hide();
        sync_window_hidden_explicit(app, true);
        // With a preview window open the policy stays as it is, so the application keeps its Dock
        // tile for that window.
        if (!preview_window::has_open_preview_windows(app)) apply_dock_policy_while_hidden(app);
    }
}

// Takes no sequence: it is for a caller reacting to something that has just happened, and it
// stores whatever it finds.
void refresh_window_hidden(const framework::App& app, const framework::Window& window) {
    const bool hidden = visibility::is_hidden_now(window);
    if (auto revision = store_computed(app.state<app::Shell>(), hidden, std::nullopt))
        apply_window_hidden_state(app, *revision, hidden);
}

// Runs as a dispatched task, possibly much later than it was scheduled, so it looks up the state
// and the window again and returns when either is gone.
void reconcile_window_hidden(const framework::App& app, std::uint64_t sequence) {
    auto shell = app.try_state<app::Shell>();
    auto window = app.window(web::main_label);
    if (!shell || !window) return;
    const bool hidden = visibility::is_hidden_now(*window);
    if (auto revision = store_computed(*shell, hidden, sequence)) apply_window_hidden_state(app, *revision, hidden);
}

void apply_window_hidden_state(const framework::App& app, std::uint64_t revision, bool hidden) {
    if (auto webview = app.webview(web::main_label)) (void)webview->eval(visibility::push_script(hidden, revision));
}

void sync_window_hidden_explicit(const framework::App& app, bool hidden) {
    std::uint64_t revision = 0;
    {
        auto state = app.state<app::Shell>().visibility.lock();
        // Moves even when the flag stays the same, to void refreshes already under way. From
        // sequence 0 and revision 0, a first show gives 2 and 1; a second show gives 3 and 1 and
        // pushes nothing.
        state->sequence = plus_one(state->sequence);
        if (state->hidden == hidden) return;
        state->hidden = hidden;
        state->revision = plus_one(state->revision);
        state->sequence = plus_one(state->sequence);
        revision = state->revision;
    }
    apply_window_hidden_state(app, revision, hidden);
}

void schedule_window_hidden_refresh(const framework::App& app) {
    std::uint64_t sequence = 0;
    bool hidden = false;
    {
        auto state = app.state<app::Shell>().visibility.lock();
        // A newer schedule overtakes the older one. If one call gets 10 and another gets 11 within
        // 100 ms, the delayed tries for 10 end at their next check.
        state->sequence = plus_one(state->sequence);
        sequence = state->sequence;
        hidden = state->hidden;
    }
    (void)app.dispatch([app, sequence] { reconcile_window_hidden(app, sequence); });
    // A hidden window comes back only through events.
    if (hidden) return;
    (void)app.spawn_blocking([app, sequence] {
        using namespace std::chrono_literals;
        // Sleeps on the blocking pool so that the main thread stays free; the window itself is
        // queried in the dispatched task.
        std::this_thread::sleep_for(150ms);
        if (!refresh_still_due(app, sequence)) return;
        if (!app.dispatch([app, sequence] { reconcile_window_hidden(app, sequence); })) return;
        // Counted from the first try: 150 + 450 gives 600 ms after the schedule.
        std::this_thread::sleep_for(450ms);
        if (!refresh_still_due(app, sequence)) return;
        (void)app.dispatch([app, sequence] { reconcile_window_hidden(app, sequence); });
    });
}

void handle_macos_occlusion_change(const framework::App& app) {
    // Must come first, because refresh_window_hidden uses app.state, which needs a `Shell`.
    if (quitting(app)) return;
    if (auto window = app.window(web::main_label)) refresh_window_hidden(app, *window);
}

void apply_dock_policy_while_hidden(const framework::App& app) {
    std::optional<std::pair<bool, notifications::NotificationMode>> settings;
    if (auto shell = app.try_state<app::Shell>(); shell && shell->notifications) {
        auto controller = shell->notifications->lock();
        // Both values are read under one lock, so they belong to the same settings. Without a
        // controller `settings` stays empty and the policy becomes Accessory.
        settings = std::pair{controller->enabled, controller->mode};
    }
    const auto policy = visibility::policy_while_hidden(settings);
    app.set_activation_policy(policy);
    // The badge shows on the tile that stays.
    if (policy == framework::ActivationPolicy::Regular && app.on_main_thread()) apply_macos_dock_icon(app);
}

void sync_dock_policy_with_notification_mode(const framework::App& app) {
    (void)app.dispatch([app] {
        auto window = app.window(web::main_label);
        // Only the visible query counts (a failed one counts as visible): a minimised or covered window
        // keeps the regular policy.
        if (!window || window->is_visible().value_or(true) || preview_window::has_open_preview_windows(app)) return;
        // The settings are read when this task runs, not when it was scheduled, so several quick
        // changes end with the latest one applied.
        apply_dock_policy_while_hidden(app);
    });
}

}  // namespace velloro::shell::chrome
