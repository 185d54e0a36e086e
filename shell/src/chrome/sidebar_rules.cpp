/*
 * Holds the sidebar browser's rules, free of any window or webview: which actions, tab ids and
 * addresses are accepted, where a pane lies in the window and how an event is written for the
 * page. Address checks meet in `classify_sidebar_navigation`, which
 * `validate_sidebar_navigation_url` also uses after its own tests of length and credentials.
 * Nothing here keeps state, so results depend on the arguments alone.
 */
#include "chrome/sidebar_rules.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <velloro/platform/json.hpp>

#include "app/text.hpp"
#include "web/navigation.hpp"

namespace velloro::shell::chrome::sidebar_webview {
namespace {

constexpr std::string_view framework_hosts[] = {"ipc.localhost"};

bool is_web(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The URL's port, or its scheme's default port; none for a scheme without one.
std::optional<std::uint32_t> effective_port(const Url& url) {
    // An explicit port wins over the scheme's default.
    if (url.has_port()) return url.port_number();
    if (url.scheme() == "http") return 80;
    if (url.scheme() == "https") return 443;
    return std::nullopt;
}

// Folds only A to Z, independent of the C locale; texts of different length are unequal.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return l(x) == l(y);
    });
}

// NaN and infinity fail as well as zero and negative numbers.
bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

// Halves go away from zero.
double nearest(double v) { return std::round(v); }

}  // namespace

std::expected<SidebarNavAction, std::string> parse_nav_action(std::string_view action) {
    if (action == "back") return SidebarNavAction::Back;
    if (action == "forward") return SidebarNavAction::Forward;
    if (action == "reload") return SidebarNavAction::Reload;
    return std::unexpected(fmt::format("Unsupported sidebar browser action: {}", action));
}

// The limit counts bytes. Non-ASCII text is refused too, since none of its bytes is in the
// permitted set.
std::expected<void, std::string> validate_tab_id(std::string_view tab_id) {
    if (tab_id.empty() || tab_id.size() > max_tab_id_bytes) return std::unexpected("Invalid sidebar browser tab id");
    for (const char c : tab_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return std::unexpected("Sidebar browser tab id contains unsupported characters");
    }
    return {};
}

// The length limit applies after trimming, and the URL returned is parsed from the trimmed text.
std::expected<Url, std::string> validate_sidebar_navigation_url(std::string_view text,
                                                                const std::optional<Url>& login_url) {
    const std::string_view trimmed = app::text::trim(text);
    if (trimmed.empty() || trimmed.size() > max_url_bytes) return std::unexpected("Sidebar browser URL is empty or too long");
    auto url = web::web_url::parse(trimmed);
    if (!url) return std::unexpected("Invalid sidebar browser URL");
    if (!url->encoded_user().empty() || url->has_password())
        return std::unexpected("Sidebar browser URLs cannot contain credentials");
    // Passing true for `navigated` makes "about:blank" a refusal here: it is accepted only as a
    // pane's initial page.
    if (classify_sidebar_navigation(*url, login_url, true) != SidebarNavigationDecision::AllowWeb)
        return std::unexpected("Sidebar browser URL is not allowed");
    return std::move(*url);
}

SidebarNavigationDecision classify_sidebar_navigation(const Url& url, const std::optional<Url>& login_url,
                                                      bool navigated) {
    using enum SidebarNavigationDecision;
    // The whole address has to match; "about:blank#x" falls through to the final Block because its
    // scheme is not a Web one.
    if (url.buffer() == "about:blank") return navigated ? Block : AllowInitialBlank;
    if (web::navigation::is_app_origin(url)) return Block;
    if (url.has_authority())
        for (std::string_view host : framework_hosts)
            if (ascii_iequals(url.encoded_host(), host)) return Block;
    if (login_url) {
        if (web::navigation::is_same_web_origin(url, *login_url)) return Block;
        // The Web service under another loopback name or the other scheme.
        if (is_web(url.scheme()) && is_web(login_url->scheme()) && web::navigation::is_loopback_host(url) &&
            web::navigation::is_loopback_host(*login_url)) {
            const auto a = effective_port(url), b = effective_port(*login_url);
            if (a && b && *a == *b) return Block;
        }
    }
    // Everything not explicitly allowed is blocked, so schemes such as file and data end at the
    // last line.
    if (is_web(url.scheme()) && url.has_authority() && !url.encoded_host().empty()) return AllowWeb;
    return Block;
}

// Converts page coordinates to logical window coordinates and clips them to the window. A window
// 2400 physical pixels wide at scale 2 gives W = 1200; with a viewport width of 960 the factor is
// 1.25, so x = 800 and width = 240 span 1000 to 1300, clipped to 1200, leaving a width of 200.
// `visible` is not consulted.
std::optional<LogicalRect> resolve_window_logical_rect(const WindowMetrics& window, const SidebarBrowserBounds& b) {
    // A missing or unusable scale factor counts as 1.
    const double s = window.scale_factor && finite_positive(*window.scale_factor) ? *window.scale_factor : 1.0;
    if (!window.physical_width || !window.physical_height) return std::nullopt;
    const double W = *window.physical_width / s, H = *window.physical_height / s;
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height) ||
        !(b.width > 0) || !(b.height > 0) || !finite_positive(W) || !finite_positive(H))
        return std::nullopt;
    double z = window.zoom_percent / 100.0;
    z = finite_positive(z) ? std::clamp(z, 0.25, 4.0) : 1.0;
    // The ratio of window to reported viewport is preferred to the zoom percentage, separately for
    // each axis. Both are held between 0.25 and 4.
    auto factor = [z](std::optional<double> viewport, double extent) {
        return viewport && finite_positive(*viewport) ? std::clamp(extent / *viewport, 0.25, 4.0) : z;
    };
    const double sx = factor(b.viewport_width, W), sy = factor(b.viewport_height, H);
    const double left = std::min(W, std::max(0.0, b.x * sx));
    const double top = std::min(H, std::max(0.0, b.y * sy));
    // The right edge is never left of the left one, so a pane wholly outside the window gets width
    // 0 and is refused below, not given a negative size.
    const double right = std::min(W, std::max(left, (b.x + b.width) * sx));
    const double bottom = std::min(H, std::max(top, (b.y + b.height) * sy));
    const double w = right - left, h = bottom - top;
    if (!(w >= 1) || !(h >= 1)) return std::nullopt;
    return LogicalRect{nearest(left), nearest(top), std::max(nearest(w), 1.0), std::max(nearest(h), 1.0)};
}

// Absent fields are left out, not written as null. The tests ask whether a value is present, so a
// `loading` of false is still written.
nlohmann::ordered_json SidebarBrowserEvent::to_json() const {
    nlohmann::ordered_json j;
    j["tabId"] = tab_id;
    j["kind"] = kind;
    if (url) j["url"] = *url;
    if (title) j["title"] = *title;
    if (loading) j["loading"] = *loading;
    if (can_go_back) j["canGoBack"] = *can_go_back;
    if (can_go_forward) j["canGoForward"] = *can_go_forward;
    if (error) j["error"] = *error;
    return j;
}

// The JSON text serves directly as the script's argument, and `?.` makes the call do nothing while
// the page has no such function.
std::string event_script(const SidebarBrowserEvent& event) {
    return "window.__velloroDispatchSidebarBrowserEvent?.(" + platform::json::write_compact(event.to_json()) + ");";
}

}  // namespace velloro::shell::chrome::sidebar_webview
