// visibility.hpp — whether the user can see the page of window "main", and the Dock policy while the
// window is away. The hidden state (a flag with a revision that only grows) is recomputed from the
// window's visible, minimised and occluded states on window events and occlusion notifications and
// pushed to the page as window.__velloroSetWindowHidden?.(hidden, revision). A sequence number voids
// delayed refreshes that an explicit change or a newer schedule has overtaken.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <velloro/framework/app.hpp>
#include <velloro/framework/window.hpp>

#include "notifications/notifications.hpp"
#include "web/command_table.hpp"

namespace velloro::shell::chrome::visibility {

struct WindowVisibility {
    bool hidden = true;  // window "main" is created hidden
    std::uint64_t revision = 0;
    std::uint64_t sequence = 0;
};

// The answer of window_visibility_get: {"hidden":..,"revision":..}.
struct WindowVisibilityState {
    bool hidden = true;
    std::uint64_t revision = 0;
    nlohmann::ordered_json to_json() const;
};

std::string push_script(bool hidden, std::uint64_t revision);

// Hidden when not visible, minimised or occluded; a failed query counts as visible, not minimised and
// not occluded.
bool is_hidden_now(const framework::Window& window);

// The policy while window "main" is hidden: the Dock tile stays only for a badge ("badge", "both") of
// enabled notifications; none given (no `Shell`) counts as without.
framework::ActivationPolicy policy_while_hidden(std::optional<std::pair<bool, notifications::NotificationMode>> settings);

namespace macos_occlusion {

// Owns one observation of a window's occlusion and the application handle it calls back with.
class OcclusionObserverGuard {
public:
    OcclusionObserverGuard(void* token, framework::App* context) noexcept : token_(token), context_(context) {}
    OcclusionObserverGuard(OcclusionObserverGuard&& other) noexcept;
    OcclusionObserverGuard& operator=(OcclusionObserverGuard&& other) noexcept;
    ~OcclusionObserverGuard() { release(); }
    // Removes the observer, then frees the context; harmless when already released.
    void release() noexcept;

private:
    void* token_ = nullptr;
    framework::App* context_ = nullptr;
};

std::optional<OcclusionObserverGuard> observe_window(const framework::Window& window, framework::App app);
bool is_window_occluded(const framework::Window& window);
void on_occlusion_change(void* context, bool occluded);

}  // namespace macos_occlusion

// The page commands.
void window_visibility_get(web::command_table::Call& call);
void window_set_theme(web::command_table::Call& call, std::string theme);

}  // namespace velloro::shell::chrome::visibility

namespace velloro::shell::chrome {

// Shows window "main" (regular policy, icon, show, unminimise, focus) or hides it (then the hidden
// policy, unless a preview window is open); sets the hidden state to the known value. Failures inside
// are ignored.
void set_visible(const framework::App& app, bool visible);
void refresh_window_hidden(const framework::App& app, const framework::Window& window);
// Acts only when `sequence` is still the current one.
void reconcile_window_hidden(const framework::App& app, std::uint64_t sequence);
void apply_window_hidden_state(const framework::App& app, std::uint64_t revision, bool hidden);
void sync_window_hidden_explicit(const framework::App& app, bool hidden);
// A refresh now and, while the window is not hidden, two more after 150 ms and 600 ms.
void schedule_window_hidden_refresh(const framework::App& app);
void handle_macos_occlusion_change(const framework::App& app);
// The policy while window "main" is hidden: the Dock tile stays only while notifications are enabled
// with a badge ("badge" or "both").
void apply_dock_policy_while_hidden(const framework::App& app);
// After the notification settings changed: re-applies that policy on the main thread when window
// "main" is hidden and no preview window is open.
void sync_dock_policy_with_notification_mode(const framework::App& app);

}  // namespace velloro::shell::chrome
