// assets.cpp — looking up the embedded pages for the asset scheme.
#include "velloro/framework/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velloro::framework {

// Maps URLs under the app origin to entries of an in-memory asset table and builds the response
// for each lookup. asset_url joins a path to the origin, and resolve_asset goes the other way: it
// strips the origin, query and fragment, decodes the rest and uses it as the table key.
// mime_type_for derives a content type from a file name's ending. Nothing here keeps state between
// calls.
std::string asset_url(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string out(app_origin);
    out += '/';
    out += path;
    return out;
}

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape is decoded when two hex digits follow: "%2F" gives 2 * 16 + 15 = 47, a slash.
        // A cut-off or malformed one, such as a trailing "%2", is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

AssetResponse resolve_asset(const AssetTable& assets, std::string_view csp, std::string_view uri) {
    static constexpr std::string_view not_found = "Not Found";
    AssetResponse response;
    // Headers are set before the lookup, so the 404 answer carries them too.
    if (!csp.empty()) response.headers.emplace("Content-Security-Policy", std::string(csp));
    response.headers.emplace("X-Content-Type-Options", "nosniff");

    std::string_view rest = uri;
    std::string prefix = std::string(app_origin);
    // The character after the origin must end it, or a longer host name that merely starts with
    // the origin would match.
    bool on_origin = rest.size() >= prefix.size() && rest.substr(0, prefix.size()) == prefix &&
                     (rest.size() == prefix.size() || rest[prefix.size()] == '/' || rest[prefix.size()] == '?' ||
                      rest[prefix.size()] == '#');
    if (on_origin) {
        rest.remove_prefix(prefix.size());
        // Cut before decoding, so an escaped "%3F" stays part of the path. When neither mark
        // occurs, both finds give npos and the whole rest is kept.
        rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
        std::string path = percent_decode(rest);
        std::string_view key = path;
        while (!key.empty() && key.front() == '/') key.remove_prefix(1);
        if (key.empty()) key = "index.html";
        // Decoding must not open a way out of the table ("..", NUL); the table has no such keys anyway.
        if (auto it = assets.find(key); it != assets.end()) {
            response.status = 200;
            response.mime_type = it->second.mime_type;
            response.body = it->second.bytes;
            return response;
        }
    }
    response.status = 404;
    response.mime_type = "text/plain; charset=utf-8";
    response.body = not_found;
    return response;
}

std::string mime_type_for(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> table{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    // The comparison is case-sensitive, so "A.PNG" falls through to the generic type.
    for (auto& [ext, mime] : table)
        if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return std::string(mime);
    return "application/octet-stream";
}

}  // namespace velloro::framework
