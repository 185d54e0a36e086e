// navigation_guard.cpp — the UI process's side of the web-process extension of web-extension/: where
// WebKit finds it, and the refusals the UI process names to a page.
#include "navigation_guard.hpp"

#include <filesystem>
#include <optional>

#include <velloro/platform/process.hpp>

#include "core.hpp"

namespace velloro::framework::detail {
namespace {

std::optional<std::string> find_extension_directory() {
    auto executable = platform::current_executable();
    if (!executable) {
        std::fprintf(stderr, "velloro: cannot find the web process extension: %s\n", executable.error().display().c_str());
        return std::nullopt;
    }
    auto directory = (executable->parent_path() / navigation_guard::directory_from_executable).lexically_normal();
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        // Navigations whose frame is unknown are then decided at their response only.
        std::fprintf(stderr, "velloro: the web process extension is missing from %s\n", directory.c_str());
        return std::nullopt;
    }
    return directory.string();
}

}  // namespace

void install_navigation_guard(WebKitWebContext* context) {
    static const std::optional<std::string> directory = find_extension_directory();
    if (directory) webkit_web_context_set_web_extensions_directory(context, directory->c_str());
}

void refuse_to_main_frame(WebKitWebView* view, const std::string& url) {
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(navigation_guard::refuse_message, g_variant_new_string(url.c_str())), nullptr,
        nullptr, nullptr);
}

std::optional<std::string> refused_main_frame_url(WebKitUserMessage* message) {
    if (g_strcmp0(webkit_user_message_get_name(message), navigation_guard::refused_message) != 0) return std::nullopt;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string(g_variant_get_string(parameters, nullptr));
}

}  // namespace velloro::framework::detail
