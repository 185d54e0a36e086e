// The generated part of the asset table (written by embed_assets at build time).
#pragma once
#include <span>
#include <string_view>

#include "velloro/shell/web_assets.hpp"

namespace velloro::shell::web_assets::detail {

std::span<const Asset> table() noexcept;
std::string_view csp() noexcept;

}  // namespace velloro::shell::web_assets::detail
