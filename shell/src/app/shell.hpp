// shell.hpp — `Shell`, the one managed value of the desktop program. Built once before the event loop
// starts and registered with the framework; every window, command, menu and thread callback reaches
// it through the application handle. No field is replaced after start-up: components change only the
// contents of the locked fields, each under its own mutex.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <velloro/framework/window.hpp>

#include "app/channel.hpp"
#include "app/locked.hpp"
#include "chrome/sidebar_webview.hpp"
#include "chrome/visibility.hpp"
#include "chrome/window_state.hpp"
#include "chrome/zoom.hpp"
#include "downloads/manager.hpp"
#include "notifications/notifications.hpp"
#include "web/launcher.hpp"
#include "web/view.hpp"
#include "web/web_service.hpp"

namespace velloro::shell::app {

// Built with designated initialisers (`Shell{.launcher = ..., .web_start = ...}`); a field left out
// starts empty. Declaration order is destruction order.
struct Shell {
    std::shared_ptr<web::launcher::Launcher> launcher{};
    Locked<web::View> view{};
    channel::Sender<web::web_service::WebStart> web_start;
    std::string locale{};
    std::string boot_id{};
    std::optional<std::string> drop_staging_dir{};  // c_str() is the NUL-terminated path
    Locked<std::optional<chrome::visibility::macos_occlusion::OcclusionObserverGuard>> occlusion_observer{};
    Locked<std::optional<framework::Theme>> theme{};
    Locked<chrome::visibility::WindowVisibility> visibility{};
    std::shared_ptr<chrome::window_state::Store> window_state{};
    chrome::zoom::SharedController zoom{};
    std::mutex zoom_update_lock{};  // serialises the zoom set and step commands
    chrome::zoom::SharedLastSaved last_saved_zoom{};
    notifications::SharedController notifications{};
    notifications::SharedLastSaved last_saved_notifications{};
    std::shared_ptr<downloads::DownloadManager> downloads{};
    std::shared_ptr<chrome::sidebar_webview::SidebarBrowserManager> sidebar{};
};

// The decimal process id, "-", and the nanoseconds since the epoch (0 before it).
std::string make_boot_id(std::uint32_t pid, std::int64_t nanoseconds_since_epoch);

}  // namespace velloro::shell::app
