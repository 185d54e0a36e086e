// sidebar_rules.hpp — the rules under the sidebar browser panes, pure: the tab ids and URLs they take, how
// a navigation inside a pane is judged, where the rectangle a page asks for lies in window "main", and
// the events the page hears about its panes.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/web_url.hpp"

namespace velloro::shell::chrome::sidebar_webview {

using web::web_url::Url;

inline constexpr std::size_t max_tab_id_bytes = 192;
inline constexpr std::size_t max_url_bytes = 16384;

// The rectangle and visibility the page asks for, in its CSS pixels from the top-left corner of its
// viewport; the viewport sizes as the page measures them, when it gives them.
struct SidebarBrowserBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool visible = false;
    std::optional<double> viewport_width{};
    std::optional<double> viewport_height{};
};

enum class SidebarNavigationDecision { AllowWeb, AllowInitialBlank, Block };

enum class SidebarNavAction { Back, Forward, Reload };

std::expected<SidebarNavAction, std::string> parse_nav_action(std::string_view action);

std::expected<void, std::string> validate_tab_id(std::string_view tab_id);

// The URL a pane may be asked to load, parsed; `login_url` is the live Web login URL, if any.
std::expected<Url, std::string> validate_sidebar_navigation_url(std::string_view text,
                                                                const std::optional<Url>& login_url);

// A pane shows ordinary web pages over http and https: never the program's own pages, the framework's
// hosts, or the Web service, under any loopback name or scheme. Its own first blank page passes until
// it has navigated.
SidebarNavigationDecision classify_sidebar_navigation(const Url& url, const std::optional<Url>& login_url,
                                                      bool navigated);

// What the rectangle is measured against: window "main"'s scale factor and the physical size of the
// area that holds its webviews (each none when it cannot be read), and the page's zoom percent.
struct WindowMetrics {
    std::optional<double> scale_factor{};
    std::optional<double> physical_width{};
    std::optional<double> physical_height{};
    double zoom_percent = 100;
};

// A rectangle in logical points of that area; whole numbers, held as floating point.
struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// None unless the bounds describe a usable area inside the window; overhangs are clipped.
std::optional<LogicalRect> resolve_window_logical_rect(const WindowMetrics& window, const SidebarBrowserBounds& bounds);

// The record the page receives; an absent value leaves its key out.
struct SidebarBrowserEvent {
    std::string tab_id;
    std::string kind;  // "state", "closed" or "openTab"
    std::optional<std::string> url{};
    std::optional<std::string> title{};
    std::optional<bool> loading{};
    std::optional<bool> can_go_back{};
    std::optional<bool> can_go_forward{};
    std::optional<std::string> error{};

    nlohmann::ordered_json to_json() const;
};

// The call that hands the event to the page: an optional call, so a page without the bridge ignores it.
std::string event_script(const SidebarBrowserEvent& event);

}  // namespace velloro::shell::chrome::sidebar_webview
