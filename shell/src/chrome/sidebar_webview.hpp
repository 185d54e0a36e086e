// sidebar_webview.hpp — the sidebar browser of window "main": one child webview (a pane) per tab that the
// Web UI names, at most eight, laid over the page at the rectangle the page computes. The panes share a
// website data store of their own, kept across runs and never the main page's; they get no page bridge
// and no scripts, stay on ordinary web pages, and report their title, address, loading state and
// history to the page.
//
// The manager's lock guards its map only: it is never held while the view or zoom lock is taken, nor
// while a pane is created, moved or navigated. Toolkit work runs on the main thread: reads and the
// creation of a pane are awaited from other threads, and everything else is sent there as a message.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <velloro/framework/app.hpp>
#include <velloro/framework/webview.hpp>
#include <velloro/framework/window.hpp>

#include "chrome/sidebar_rules.hpp"

namespace velloro::shell::app {
struct Shell;
}

namespace velloro::shell::chrome::sidebar_webview {

inline constexpr std::string_view label_prefix = "sidebar-browser-";
inline constexpr std::size_t max_tabs = 8;

// The panes' store: these 16 bytes, taken as a UUID.
inline constexpr std::array<std::uint8_t, 16> store_identifier = {'v', 'e', 'l', 'l', 'o', 'r', 'o', 's',
                                                                  'i', 'd', 'e', 'b', 'a', 'r', '0', '1'};
// Systems before this major version have no store by identifier: their panes browse privately.
inline constexpr unsigned identified_store_version = 14;

// The operating system's major version as the choice of the panes' store sees it. WebKitGTK keeps
// stores by identifier on every version, so here it is always the first version that has them.
using OsMajorVersion = std::function<unsigned()>;
unsigned system_major_version();
framework::DataStore pane_data_store(unsigned os_major_version);

struct TabRecord {
    std::string label;                                // "sidebar-browser-N", never reused in a process
    std::chrono::steady_clock::time_point last_used;  // the last operation that found the tab
    // Shared with the pane's handlers: the pane has been asked to load, or has loaded, a web page.
    std::shared_ptr<std::atomic<bool>> navigated;
};

class SidebarBrowserManager {
public:
    // `os` is read each time a pane is created.
    static std::shared_ptr<SidebarBrowserManager> create(OsMajorVersion os = system_major_version);
    explicit SidebarBrowserManager(OsMajorVersion os) : os_(std::move(os)) {}

    // Makes sure the tab has a live pane at the bounds, creating it if needed (evicting the least
    // recently used other tab beyond eight), and loads the URL when one is given.
    std::expected<void, std::string> ensure(const framework::App& app, app::Shell& shell, std::string_view tab_id,
                                            const SidebarBrowserBounds& bounds, const std::optional<std::string>& url);
    std::expected<void, std::string> navigate(const framework::App& app, app::Shell& shell, std::string_view tab_id,
                                              std::string_view url);
    std::expected<void, std::string> set_bounds(const framework::App& app, app::Shell& shell, std::string_view tab_id,
                                                const SidebarBrowserBounds& bounds);
    std::expected<void, std::string> nav_action(const framework::App& app, std::string_view tab_id,
                                                SidebarNavAction action);
    // Succeeds for any valid tab id, known or not; the page hears no event.
    std::expected<void, std::string> close(const framework::App& app, std::string_view tab_id);
    // Closes every pane, without events.
    void close_all(const framework::App& app);

private:
    struct Found {
        std::string label;
        std::shared_ptr<std::atomic<bool>> navigated;
    };
    // Refreshes the tab's `last_used` and copies what the caller needs.
    std::optional<Found> touch(std::string_view tab_id);
    // Forgets the tab if it still names the pane `label` (a pane that has gone).
    void forget(std::string_view tab_id, const std::string& label);
    // The tab's pane, touched; none for an unknown tab or a pane that has gone (its record goes too).
    std::optional<framework::Webview> live_pane(const framework::App& app, std::string_view tab_id);

    std::mutex mutex_;
    std::map<std::string, TabRecord, std::less<>> tabs_;
    std::atomic<std::uint64_t> next_label_{1};
    OsMajorVersion os_;
};

// Window "main"'s rectangle for the bounds, from its scale, its content area and the zoom percent.
std::optional<LogicalRect> resolve_window_logical_rect(const framework::App& app, const framework::Window& main,
                                                       app::Shell& shell, const SidebarBrowserBounds& bounds);
// Moves and shows the pane, or hides it when the bounds ask for that or resolve to nothing.
std::expected<void, std::string> apply_bounds_and_visibility(const framework::App& app, app::Shell& shell,
                                                             const framework::Webview& pane,
                                                             const SidebarBrowserBounds& bounds);
// Hides, then closes the pane of that label, if it exists.
void close_webview_by_label(const framework::App& app, std::string_view label);
// Hands the event to the page of window "main" on the main thread; best effort, from any thread.
void emit_event(const framework::App& app, const SidebarBrowserEvent& event);
// A "state" event with the pane's history flags, read on the main thread.
void emit_webview_state_async(const framework::App& app, const framework::Webview& pane, std::string tab_id,
                              std::optional<std::string> url, std::optional<std::string> title,
                              std::optional<bool> loading);

}  // namespace velloro::shell::chrome::sidebar_webview
