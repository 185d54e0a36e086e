// navigation.cpp — the URL rules of window "main".
#include "web/navigation.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "app/diagnostics.hpp"
#include "app/text.hpp"
#include "velloro/platform/desktop/desktop_launch.hpp"

namespace velloro::shell::web::navigation {
namespace {

bool no_credentials(const Url& url) { return url.encoded_user().empty() && !url.has_password(); }

// Compares the parts as parsed and fills in no default port here. has_port() is compared too, so a
// missing port and an empty one differ.
bool same_origin(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.encoded_host() == b.encoded_host() && a.has_port() == b.has_port() &&
           a.port() == b.port();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return l(x) == l(y);
    });
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

// A text that does not parse ends the program, so pass only fixed paths known to be valid.
Url embedded(std::string_view path) {
    auto url = web_url::parse(std::string(app_origin) + std::string(path));
    if (!url) std::abort();
    return std::move(*url);
}

bool is_app_origin(const Url& url) {
    return no_credentials(url) && url.scheme() == app_scheme && url.has_authority() &&
           url.encoded_host() == "localhost" && !url.has_port();
}

// Both addresses must be Web addresses; otherwise two equal origins of another scheme would pass.
bool is_same_web_origin(const Url& url, const Url& login) {
    if (!web_url::is_web_scheme(url.scheme()) || !no_credentials(url)) return false;
    return web_url::is_web_scheme(login.scheme()) && same_origin(url, login);
}

bool is_same_web_blob(const Url& url, const Url& login) {
    if (url.scheme() != "blob") return false;
    auto inner = web_url::parse(url.encoded_path());
    return inner && is_same_web_origin(*inner, login);
}

// The order matters: the listed API paths are accepted before the rest of /api/ is refused, and
// only then does the extension decide. So "/api/x.png" is no preview, while "/a/B.PNG" is.
bool is_preview_media_path(std::string_view path) {
    static constexpr std::array<std::string_view, 5> api_paths = {
        "/api/file", "/api/remote-peer/file", "/api/workspace-file/media", "/api/workspace-file/video",
        "/api/velloro/groups/image"};
    static constexpr std::array<std::string_view, 15> extensions = {
        "png", "jpg", "jpeg", "gif", "webp", "avif", "bmp", "ico", "svg", "mp4", "m4v", "mov", "webm", "ogv", "mp3"};
    if (std::ranges::find(api_paths, path) != api_paths.end()) return true;
    if (path.starts_with("/role-avatars/")) return true;
    if (path.starts_with("/harness-icons/")) return path != "/harness-icons/presentation.json";
    if (path.starts_with("/api/")) return false;
    // Only the last segment is searched, so a dot in a directory name is not taken for an
    // extension. Without a slash, npos + 1 is 0 and the whole path is the segment.
    const std::string_view segment = path.substr(path.rfind('/') + 1);
    const std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = segment.substr(dot + 1);
    return std::ranges::any_of(extensions, [&](std::string_view e) { return ascii_iequals(e, ext); });
}

bool is_loopback_host(const Url& url) {
    const auto host = url.encoded_host();
    return url.has_authority() && (host == "127.0.0.1" || host == "[::1]" || host == "localhost");
}

Target classify(const Url& url, const std::optional<Url>& login) {
    if (is_app_origin(url)) {
        const auto path = url.encoded_path();
        return path == "/loading.html" || path == "/onboarding.html" ? Target::EmbeddedPage : Target::Blocked;
    }
    if (login) {
        if (is_same_web_blob(url, *login)) return Target::Preview;
        if (is_same_web_origin(url, *login))
            return is_preview_media_path(url.encoded_path()) ? Target::Preview : Target::WebUi;
    }
    return web_url::is_web_scheme(url.scheme()) ? Target::External : Target::Blocked;
}

// Stricter than classify: embedded pages are blocked, and so is a path of the Web UI other than
// the three roots, instead of going to the browser.
NewWindowTarget classify_new_window(const Url& url, const std::optional<Url>& login) {
    if (is_app_origin(url)) return NewWindowTarget::Blocked;
    if (login) {
        if (is_same_web_blob(url, *login)) return NewWindowTarget::Preview;
        if (is_same_web_origin(url, *login)) {
            const auto path = url.encoded_path();
            if (is_preview_media_path(path)) return NewWindowTarget::Preview;
            return path == "/" || path == "/index.html" || path == "/extensions" ? NewWindowTarget::WebUiRoot
                                                                                 : NewWindowTarget::Blocked;
        }
    }
    return web_url::is_web_scheme(url.scheme()) ? NewWindowTarget::External : NewWindowTarget::Blocked;
}

// Accepts only the root with an optional query or fragment, at most 2048 bytes. "//host" fails the
// prefix test.
bool valid_host_route(std::string_view route) {
    if (route.empty() || route.size() > 2048) return false;
    if (route != "/" && !route.starts_with("/?") && !route.starts_with("/#")) return false;
    // A genuine U+FFFD takes three bytes in UTF-8, so one of length 1 stands for a byte that could
    // not be decoded.
    for (const auto& cp : app::text::code_points(route))
        if (cp.value == 0xfffd && cp.length == 1) return false;  // not UTF-8
        else if (is_control(cp.value) || app::text::is_white_space(cp.value) || cp.value == '\\') return false;
    static const Url probe_base = *web_url::parse("http://127.0.0.1/");
    // Checks the route as it resolves, not just as written: host and path must still be those of
    // the base.
    auto resolved = web_url::resolve_absolute_path(probe_base, route);
    if (!resolved || resolved->encoded_host() != "127.0.0.1" || resolved->encoded_path() != "/") return false;
    if (!resolved->has_query()) return true;
    // A route may not bring a token of its own, in any ASCII case, since apply_host_route adds the
    // one from the login address.
    return std::ranges::none_of(web_url::form_pairs(resolved->encoded_query()),
                                [](const auto& pair) { return ascii_iequals(pair.first, "token"); });
}

void apply_host_route(Url& url, std::string_view route) {
    if (!valid_host_route(route)) return;
    auto resolved = web_url::resolve_absolute_path(url, route);
    if (!resolved) return;
    std::optional<std::string> token;
    if (url.has_query())
        for (auto& [name, value] : web_url::form_pairs(url.encoded_query()))
            if (name == "token") {
                // The first token wins. form_encode is applied again before it joins the new
                // query.
                token = std::move(value);
                break;
            }
    std::optional<std::string> query;
    if (resolved->has_query()) query = std::string(resolved->encoded_query());
    if (token) {
        std::string q = query.value_or("");
        if (!q.empty()) q += '&';
        query = q + "token=" + web_url::form_encode(*token);
    }
    // Without a route query or a token the old query is removed, so nothing of the earlier route
    // remains.
    if (query) url.set_encoded_query(*query);
    else url.remove_query();
    if (resolved->has_fragment()) url.set_encoded_fragment(resolved->encoded_fragment());
    else url.remove_fragment();
}

void open_browser(const Url& url) {
    open_browser_with(std::string(platform::desktop::desktop_launch::url_opener), url);
}

// The report leaves the address out, and the caller learns nothing of a failure.
void open_browser_with(const std::string& opener, const Url& url) {
    if (!platform::desktop::desktop_launch::open_external_url_with(opener, url.buffer()))
        app::diagnostics::report("could not open the system browser");
}

}  // namespace velloro::shell::web::navigation
