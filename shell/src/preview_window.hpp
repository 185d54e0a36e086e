// preview_window.hpp — media preview windows, labelled "preview-...".
#pragma once
#include <string_view>

#include <velloro/framework/app.hpp>

namespace velloro::shell::preview_window {

inline constexpr std::string_view label_prefix = "preview-";

// Another live preview window than `label` exists.
bool has_other_preview_windows(const framework::App& app, std::string_view label);

}  // namespace velloro::shell::preview_window
