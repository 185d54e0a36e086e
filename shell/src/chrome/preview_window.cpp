/*
 * Decides whether a requested URL gets a preview window, what that window is called and where
 * navigation inside it may lead. `open` counts the live preview windows, builds the window and
 * webview options and installs two handlers that outlive the call. The navigation handler asks
 * `classify_preview_navigation` and either stays, hands the address to the browser or refuses; the
 * new-window handler always refuses, though it may open the browser first. Windows are recognised
 * purely by their label prefix, which the counting functions rely on.
 */
#include "chrome/preview_window.hpp"


#include <fmt/format.h>

#include "app/diagnostics.hpp"
#include "app/text.hpp"
#include "velloro/platform/utf8.hpp"
#include "web/main_window.hpp"
#include "web/navigation.hpp"

namespace velloro::shell::chrome::preview_window {
namespace {

// Setting bit 0x20 lowers an ASCII capital, so "ZH-CN" matches here as well as "zh-CN".
bool chinese(std::string_view locale) {
    return locale.size() >= 2 && (locale[0] | 0x20) == 'z' && (locale[1] | 0x20) == 'h';
}

std::string default_title(std::string_view locale) {
    return chinese(locale) ? "图片预览 — Velloro" : "Image Preview — Velloro";
}

// Empty pieces are skipped, so trailing separators do no harm: "a/b//" split at "/" gives "b".
// Text that is empty or made of separators alone gives an empty view. The result points into
// `text` and must not outlive it.
std::string_view last_piece(std::string_view text, std::string_view separators) {
    std::string_view last;
    for (std::size_t start = 0; start <= text.size();) {
        // With no separator left, `find_first_of` returns npos, and the minimum turns that into
        // the end of the text.
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) last = text.substr(start, end - start);
        start = end + 1;
    }
    return last;
}

// The value of one hexadecimal digit in either case, or -1 for any other character.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A "%" without two hexadecimal digits after it is kept as it stands, so "100%" is unchanged.
// Decoding is a single pass: "%2541" becomes "%41", not "A". The result may be invalid UTF-8,
// which the caller has to check.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Text that does not parse is dropped silently. The parsed URL is moved into the task, which
// therefore does not depend on `text` staying alive.
void open_in_browser(const framework::App& app, std::string_view text) {
    auto url = web::web_url::parse(text);
    if (!url) return;
    (void)app.spawn_blocking([url = std::move(*url)] { web::navigation::open_browser(url); });
}

// Stricter than `classify_preview_navigation`: there is no exception for the preview's own URL, so
// a new-window request for it is held to the same origin checks as others.
bool browser_may_open(std::string_view text, const std::optional<web::web_url::Url>& login) {
    auto url = web::web_url::parse(text);
    return url && !web::navigation::is_app_origin(*url) && !(login && web::navigation::is_same_web_origin(*url, *login)) &&
           web::web_url::is_web_scheme(url->scheme());
}

}  // namespace

bool is_preview_label(std::string_view label) { return label.size() >= 8 && label.starts_with(label_prefix); }

// Windows still listed but no longer alive do not count.
bool has_open_preview_windows(const framework::App& app) {
    for (const auto& window : app.windows())
        if (window.is_alive() && is_preview_label(window.label())) return true;
    return false;
}

// Leaving out `label` lets a caller ask about the others while that window is itself still alive.
bool has_other_preview_windows(const framework::App& app, std::string_view label) {
    for (const auto& window : app.windows())
        if (window.is_alive() && window.label() != label && is_preview_label(window.label())) return true;
    return false;
}

// Control characters (below 0x20, and 0x7f to 0x9f) go first, so that trimming also reaches blanks
// they were hiding; then at most 80 characters are kept. A newline followed by ".." is reduced to
// ".." and gives none, which `title_for` turns into the default title.
std::optional<std::string> sanitize_title_segment(std::string_view text) {
    std::string kept;
    for (const auto& cp : app::text::code_points(text))
        if (cp.value >= 0x20 && !(cp.value >= 0x7f && cp.value <= 0x9f)) kept.append(text.substr(cp.offset, cp.length));
    std::string result(app::text::first_chars(app::text::trim(kept), 80));
    if (result.empty() || result == "." || result == "..") return std::nullopt;
    return result;
}

std::string title_for(std::string_view text, std::string_view locale) {
    const auto url = web::web_url::parse(text);
    if (!url || !web::web_url::is_web_scheme(url->scheme())) return default_title(locale);
    const auto path = url->encoded_path();
    std::optional<std::string> segment;
    // These paths carry the file name in the query, so their last path segment ("file", "media")
    // would make a useless title.
    if (path == "/api/file" || path == "/api/remote-peer/file" || path == "/api/workspace-file/media" ||
        path == "/api/workspace-file/video") {
        if (!url->has_query()) return default_title(locale);
        for (const auto& [key, value] : web::web_url::form_pairs(url->encoded_query()))
            if (key == "path") {
                // Both separators split, so a `path` value of C:\docs\a.png yields "a.png". Only
                // the first `path` pair is looked at, even when it gives no piece.
                const auto piece = last_piece(value, "/\\");
                if (!piece.empty()) segment = sanitize_title_segment(piece);
                break;
            }
    } else if (path != "/api/velloro/groups/image") {
        const auto piece = last_piece(path, "/");
        if (!piece.empty()) {
            // Decoding comes after the split, so an encoded slash stays inside the name:
            // "/x/a%2Fb.png" gives "a/b.png". If the decoded bytes are not UTF-8, the encoded
            // piece is used as the title.
            const std::string decoded = percent_decoded(piece);
            segment = sanitize_title_segment(platform::is_valid_utf8(decoded) ? std::string_view(decoded) : piece);
        }
    }
    return segment ? *segment + " — Velloro" : default_title(locale);
}

PreviewNavigation classify_preview_navigation(std::string_view text, std::string_view own_url,
                                              const std::optional<web::web_url::Url>& login) {
    // The preview's own address must be let through before the origin checks, because an address
    // on the Web service's origin would be blocked by them.
    if (text == "about:blank" || text == own_url) return PreviewNavigation::AllowInPreview;
    const auto url = web::web_url::parse(text);
    if (!url) return PreviewNavigation::Block;
    if (web::navigation::is_app_origin(*url)) return PreviewNavigation::Block;
    if (login && web::navigation::is_same_web_origin(*url, *login)) return PreviewNavigation::Block;
    return web::web_url::is_web_scheme(url->scheme()) ? PreviewNavigation::OpenExternally : PreviewNavigation::Block;
}

framework::NewWindowResponse open(const framework::App& app, std::string_view url,
                                  const std::optional<web::web_url::Url>& login, std::string_view locale,
                                  std::optional<framework::Theme> theme) {
    std::size_t open_now = 0;
    for (const auto& window : app.windows()) open_now += window.is_alive() && is_preview_label(window.label());
    // With twelve alive, the thirteenth request is refused before it uses up an id.
    if (open_now >= limit) {
        app::diagnostics::report("refused to open another preview window (limit {} reached)", limit);
        return framework::NewWindowResponse::deny();
    }
    // The counter only goes up, so a label is not reused after its window closes; the first is
    // "preview-1".
    const std::string label = fmt::format("{}{}", label_prefix, NEXT_PREVIEW_ID.fetch_add(1));

    framework::WindowOptions window;
    window.label = label;
    window.title = title_for(url, locale);
    window.inner_size = {960, 720};
    window.min_inner_size = framework::Size{320, 240};
    window.visible = true;
    window.focused = true;
    window.fit_to_work_area = true;
    window.theme = theme;

    framework::WebviewOptions webview;
    webview.label = label;
    webview.url = "about:blank";
    webview.user_agent = web::main_user_agent();
    webview.javascript = false;
    webview.invoke = false;
    // The handler runs after `open` has returned, so it keeps a string of its own instead of the
    // `url` view.
    webview.on_navigation = [app, own = std::string(url), login](framework::Webview&, const framework::NavigationRequest& r) {
        // Frames inside the previewed document are not classified; the rules bind the main frame
        // alone.
        if (!r.is_main_frame) return framework::NavigationDecision::Allow;
        switch (classify_preview_navigation(r.url, own, login)) {
        case PreviewNavigation::AllowInPreview: return framework::NavigationDecision::Allow;
        case PreviewNavigation::OpenExternally:
            // A tentative request gets the same denial but does not launch the browser.
            if (!r.tentative) open_in_browser(app, r.url);
            return framework::NavigationDecision::Deny;
        case PreviewNavigation::Block: return framework::NavigationDecision::Deny;
        }
        return framework::NavigationDecision::Deny;
    };
    webview.on_new_window = [app, login](framework::Webview&, const framework::NewWindowRequest& r) {
        if (browser_may_open(r.url, login)) open_in_browser(app, r.url);
        return framework::NewWindowResponse::deny();
    };
    (void)app.dispatch([app] { app.set_activation_policy(framework::ActivationPolicy::Regular); });
    auto response = framework::NewWindowResponse::create(std::move(window), std::move(webview), [](const framework::Error& e) {
        app::diagnostics::report("could not open preview window: {}", e.message);
    });
    // The main page's store and cookies, in a web process of its own: a crash in a preview is no crash
    // of window "main", and nothing of the main page's content reaches it.
    response.own_process = true;
    return response;
}

}  // namespace velloro::shell::chrome::preview_window
