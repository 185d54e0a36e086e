// web_assets.hpp — the loading and onboarding pages, compiled into the program at build time and served at
// the application origin under their paths ("/loading.html"). Every reply of the asset scheme carries the
// content security policy, whose script hashes were computed from the embedded script bytes.
#pragma once
#include <span>
#include <string_view>

namespace velloro::shell::web_assets {

struct Asset {
    std::string_view path;          // "/loading.html"
    std::string_view bytes;         // embedded; lives as long as the program
    std::string_view content_type;  // "text/html; charset=utf-8"
};

std::span<const Asset> all() noexcept;

// The asset at exactly this path, or nullptr.
const Asset* find(std::string_view path) noexcept;

// "default-src 'none'; script-src 'self' 'sha256-…' …; style-src 'self' 'unsafe-inline'; img-src 'self' data:"
std::string_view content_security_policy() noexcept;

}  // namespace velloro::shell::web_assets
