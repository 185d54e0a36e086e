// assets.hpp — the application's embedded pages, served at velloro-app://localhost/<path>.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velloro::framework {

inline constexpr std::string_view app_scheme = "velloro-app";
inline constexpr std::string_view app_origin = "velloro-app://localhost";

struct Asset {
    std::string_view bytes{};  // not owned: embedded data that lives as long as the program
    std::string mime_type{};   // "text/html; charset=utf-8" and the like
};

// Keyed by the path without its leading "/", e.g. "loading.html".
using AssetTable = std::map<std::string, Asset, std::less<>>;

// velloro-app://localhost/<path without leading slashes>
std::string asset_url(std::string_view path);

// The reply of the asset scheme for one request path (any query or fragment removed): 200 with the
// asset, or 404 "Not Found". Every reply carries the content security policy when one is set.
struct AssetResponse {
    int status = 200;
    std::string mime_type{};
    std::string_view body{};
    std::map<std::string, std::string> headers{};
};
AssetResponse resolve_asset(const AssetTable& assets, std::string_view content_security_policy,
                            std::string_view uri);

// MIME type guessed from a file name's extension; "application/octet-stream" when unknown.
std::string mime_type_for(std::string_view file_name);

}  // namespace velloro::framework
