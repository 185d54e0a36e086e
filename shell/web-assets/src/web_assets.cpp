/*
 * Answers lookups from the generated asset table; find compares whole paths one by one and returns
 * a pointer into that table, so nothing is copied.
 */
#include "velloro/shell/web_assets.hpp"

#include <algorithm>

#include "web_assets_data.hpp"

namespace velloro::shell::web_assets {

std::span<const Asset> all() noexcept { return detail::table(); }

const Asset* find(std::string_view path) noexcept {
    const auto table = all();
    const auto it = std::ranges::find(table, path, &Asset::path);
    return it == table.end() ? nullptr : &*it;
}

std::string_view content_security_policy() noexcept { return detail::csp(); }

}  // namespace velloro::shell::web_assets
