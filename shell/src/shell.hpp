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

#include "channel.hpp"
#include "download.hpp"
#include "launcher.hpp"
#include "locked.hpp"
#include "notifications.hpp"
#include "readiness/web_service.hpp"
#include "sidebar_webview.hpp"
#include "view.hpp"
#include "visibility.hpp"
#include "window_state.hpp"
#include "zoom.hpp"

namespace velloro::shell {

using readiness::WebStart;

// Declaration order is destruction order.
struct Shell {
    std::shared_ptr<launcher::Launcher> launcher;
    Locked<View> view;
    channel::Sender<WebStart> web_start;
    std::string locale;
    std::string boot_id;
    std::optional<std::string> drop_staging_dir;  // c_str() is the NUL-terminated path
    Locked<std::optional<visibility::macos_occlusion::OcclusionObserverGuard>> occlusion_observer;
    Locked<std::optional<framework::Theme>> theme;
    Locked<visibility::WindowVisibility> visibility;
    std::shared_ptr<window_state::Store> window_state;
    zoom::SharedController zoom;
    std::mutex zoom_update_lock;  // serialises the zoom set and step commands
    zoom::SharedLastSaved last_saved_zoom;
    notifications::SharedController notifications;
    notifications::SharedLastSaved last_saved_notifications;
    std::shared_ptr<download::DownloadManager> downloads;
    std::shared_ptr<sidebar_webview::SidebarBrowserManager> sidebar;
};

// The decimal process id, "-", and the nanoseconds since the epoch (0 before it).
std::string make_boot_id(std::uint32_t pid, std::int64_t nanoseconds_since_epoch);

}  // namespace velloro::shell
