// file_drop.hpp — the drop controller on the main webview: the webview's drop handlers, the page and
// the live Web origin it checks, staging on the blocking pool, and the diagnostics of failed staging.
#pragma once
#include <filesystem>

#include <velloro/framework/app.hpp>
#include <velloro/framework/webview.hpp>

namespace velloro::shell::drop {

// Once per webview; a webview that takes no drops, or has its handlers already, keeps what it has.
void install_file_drop(const framework::App& app, const framework::Webview& webview, const std::filesystem::path& stage);

}  // namespace velloro::shell::drop
