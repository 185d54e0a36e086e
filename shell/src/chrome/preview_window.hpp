// preview_window.hpp — media of the Web service opened from the Web UI in windows of their own, labelled
// "preview-N": one URL each, no scripts, the main page's cookies, at most twelve at a time. Any other
// Web address clicked inside one goes to the user's browser.
#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <velloro/framework/app.hpp>
#include <velloro/framework/webview.hpp>

#include "web/web_url.hpp"

namespace velloro::shell::chrome::preview_window {

inline constexpr std::string_view label_prefix = "preview-";
inline constexpr std::size_t limit = 12;
inline std::atomic<std::uint64_t> NEXT_PREVIEW_ID{1};

enum class PreviewNavigation { AllowInPreview, OpenExternally, Block };

// Answers the main webview's request for a new window with a preview window, or refuses it.
framework::NewWindowResponse open(const framework::App& app, std::string_view url,
                                  const std::optional<web::web_url::Url>& web_login_url, std::string_view locale,
                                  std::optional<framework::Theme> theme);

PreviewNavigation classify_preview_navigation(std::string_view url, std::string_view own_url,
                                              const std::optional<web::web_url::Url>& web_login_url);
// The window title for the previewed URL ("report.pdf — Velloro", or the default title).
std::string title_for(std::string_view url, std::string_view locale);
std::optional<std::string> sanitize_title_segment(std::string_view text);

bool is_preview_label(std::string_view label);
bool has_open_preview_windows(const framework::App& app);
// Another live preview window than `label` exists.
bool has_other_preview_windows(const framework::App& app, std::string_view label);

}  // namespace velloro::shell::chrome::preview_window
