// admission.cpp — origin patterns of the capabilities, matched against a calling frame's URL.
#include "velloro/framework/admission.hpp"

#include <glib.h>

#include <algorithm>
#include <fmt/format.h>

#include "gobject.hpp"
#include "velloro/framework/assets.hpp"

namespace velloro::framework {
namespace {

// Turns the remote URL patterns of the capabilities into grants, then decides whether a window at
// a given URL is covered by one of them. Admission::from splits each pattern once into scheme,
// host, port and path; admits parses the calling URL with GLib and compares it part by part. Both
// sides go through the same ASCII lowering and the same default ports, so letter case in scheme or
// host and an omitted default port make no difference. A port of -1 means none known in a parsed
// URL and any port in a pattern.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return out;
}

int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// Greedy match that backs up to the latest star. For /a*c against /abcc, the star first takes
// nothing, then grows by one character at each mismatch until the last c lines up with the end of
// the text.
bool glob(std::string_view pattern, std::string_view text) {
    // '*' matches any run of characters.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so the pattern must be too: /ab against /a fails, while /a*
    // against /a passes.
    return p == pattern.size();
}

struct Parsed {
    std::string scheme, host, path;
    int port = -1;
};

// Query and fragment are dropped, so patterns see the path alone, with its percent escapes left
// encoded.
std::optional<Parsed> parse_url(std::string_view url) {
    std::string text(url);
    const detail::RefPtr<GUri, g_uri_unref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!uri) return std::nullopt;
    Parsed p;
    p.scheme = lower(g_uri_get_scheme(uri.get()) ? g_uri_get_scheme(uri.get()) : "");
    p.host = lower(g_uri_get_host(uri.get()) ? g_uri_get_host(uri.get()) : "");
    p.path = g_uri_get_path(uri.get()) ? g_uri_get_path(uri.get()) : "";
    p.port = g_uri_get_port(uri.get());
    if (p.port < 0) p.port = default_port(p.scheme);
    if (p.path.empty()) p.path = "/";
    return p;
}

}  // namespace

// One malformed pattern fails the whole set; no partial Admission is returned.
std::expected<Admission, Error> Admission::from(const std::vector<Capability>& capabilities) {
    Admission out;
    for (const auto& cap : capabilities) {
        Grant grant;
        grant.windows = cap.windows;
        grant.local = cap.local;
        for (const auto& url : cap.remote_urls) {
            auto bad = [&] { return Error{fmt::format("invalid remote URL pattern `{}` in capability `{}`", url, cap.identifier)}; };
            auto sep = url.find("://");
            if (sep == std::string::npos || sep == 0) return std::unexpected(bad());
            Pattern pattern;
            pattern.scheme = lower(url.substr(0, sep));
            std::string_view rest = std::string_view(url).substr(sep + 3);
            auto slash = rest.find('/');
            std::string_view authority = rest.substr(0, slash);
            pattern.path = slash == std::string_view::npos ? "/*" : std::string(rest.substr(slash));
            std::string_view host = authority, port;
            if (authority.starts_with('[')) {
                auto close = authority.find(']');
                if (close == std::string_view::npos) return std::unexpected(bad());
                // An IPv6 host loses its brackets, as in GLib's parsed host: [::1]:8080 gives ::1
                // and 8080.
                host = authority.substr(1, close - 1);
                std::string_view after = authority.substr(close + 1);
                if (!after.empty()) {
                    if (after.front() != ':') return std::unexpected(bad());
                    port = after.substr(1);
                }
            } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
                host = authority.substr(0, colon);
                port = authority.substr(colon + 1);
            }
            if (host.empty()) return std::unexpected(bad());
            pattern.host = lower(host);
            if (port.empty()) pattern.port = default_port(pattern.scheme);
            else if (port == "*") pattern.port = -1;
            else {
                int n = 0;
                for (char c : port) {
                    // Testing n before each step keeps it from overflowing: 700000 stops here at
                    // its sixth digit, 70000 at the check after the loop.
                    if (c < '0' || c > '9' || n > 65535) return std::unexpected(bad());
                    n = n * 10 + (c - '0');
                }
                if (n > 65535) return std::unexpected(bad());
                pattern.port = n;
            }
            grant.patterns.push_back(std::move(pattern));
        }
        out.grants_.push_back(std::move(grant));
    }
    return out;
}

bool Admission::admits(std::string_view window_label, std::string_view url) const {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    for (const auto& grant : grants_) {
        if (std::ranges::find(grant.windows, window_label) == grant.windows.end()) continue;
        // The application's own pages carry no port, so a URL with an explicit one does not count
        // as local.
        if (grant.local && parsed->scheme == app_scheme && parsed->host == "localhost" && parsed->port == -1) return true;
        for (const auto& p : grant.patterns) {
            // Scheme and host must be equal; wildcards work in the path, and as a whole port.
            if (p.scheme != parsed->scheme || p.host != parsed->host) continue;
            if (p.port != -1 && p.port != parsed->port) continue;
            if (glob(p.path, parsed->path)) return true;
        }
    }
    return false;
}

}  // namespace velloro::framework
