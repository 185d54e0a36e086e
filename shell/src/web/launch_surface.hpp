// launch_surface.hpp — the front end the user picks on the onboarding page: this program's own window or
// the official Codex Desktop app. The launcher stores the choice ("launch-prefs") and knows whether the
// official app is installed; starting that app goes through the launcher's "launch", run detached, whose
// "ready" line on standard output ends the wait (launcher::Launcher::launch_codex_desktop).
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velloro::shell::web::launcher {

enum class Surface { NativeShell, CodexDesktop };

// "native-shell" or "codex-desktop", as the page and the launcher name them.
std::string_view to_string(Surface surface) noexcept;

// The page argument: one of the two strings, or a one-member object naming the variant with a null
// value. The error is the detail of the framework's invalid-argument text.
std::expected<Surface, std::string> surface_from_json(const nlohmann::json& value);

// The answer of "launch-prefs get --json"; only this member is read.
struct LaunchPreferences {
    bool codex_desktop_installed = false;
    static std::expected<LaunchPreferences, std::string> from_json(std::string_view text);
};

inline constexpr std::string_view not_installed_text = "Codex Desktop is not installed / 未安装官方 Codex Desktop";
inline constexpr std::string_view launch_timed_out_text =
    "Timed out waiting for Codex Desktop readiness. Startup may still be in progress; see Velloro diagnostics.";

}  // namespace velloro::shell::web::launcher
