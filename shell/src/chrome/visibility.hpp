// visibility.hpp — whether window "main" counts as hidden, and the Dock policy that follows from it.
//
// For now showing and hiding are real (the window, the activation policy, the icon) and the hidden
// state follows them; the delayed refreshes and the notification-dependent Dock policy come later.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include <velloro/framework/app.hpp>

namespace velloro::shell::chrome::visibility {

struct WindowVisibility {
    bool hidden = true;
    std::uint64_t revision = 0;
    std::uint64_t sequence = 0;
};

namespace macos_occlusion {
// Owns the occlusion observation of one window; releasing it stops the observation.
class OcclusionObserverGuard {
public:
    explicit OcclusionObserverGuard(std::string window_label) : window_label_(std::move(window_label)) {}
    const std::string& window_label() const noexcept { return window_label_; }

private:
    std::string window_label_;
};
}  // namespace macos_occlusion

}  // namespace velloro::shell::chrome::visibility

namespace velloro::shell::chrome {

// Shows (regular policy, icon, present) or hides window "main" and records the hidden state.
std::expected<void, std::string> set_visible(const framework::App& app, bool visible);
void refresh_window_hidden(const framework::App& app);
void schedule_window_hidden_refresh(const framework::App& app);
void sync_window_hidden_explicit(const framework::App& app, bool hidden);
void reconcile_window_hidden(const framework::App& app, std::uint64_t sequence);
// The policy while window "main" is hidden: the Dock tile stays only while notifications are enabled
// with a badge ("badge" or "both").
void apply_dock_policy_while_hidden(const framework::App& app);
// After the notification settings changed: re-applies that policy on the main thread when window
// "main" is hidden and no preview window is open.
void sync_dock_policy_with_notification_mode(const framework::App& app);

}  // namespace velloro::shell::chrome
