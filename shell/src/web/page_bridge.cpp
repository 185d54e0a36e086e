// page_bridge.cpp — the configuration of the page bridge script, written into its fixed text.
#include "web/page_bridge.hpp"

#include <nlohmann/json.hpp>

#include "chrome/zoom.hpp"
#include "velloro/platform/json.hpp"
#include "web/navigation.hpp"

namespace velloro::shell::generated {
extern const std::string_view page_bridge_js;  // page_bridge.js, embedded at build time
}

namespace velloro::shell::web::navigation {

std::string initialization_script(std::uint16_t zoom_percent, std::string_view boot_id) {
    nlohmann::ordered_json config;
    config["appOrigin"] = app_origin;
    config["bootId"] = boot_id;
    config["initialZoomPercent"] = zoom_percent;
    config["isMacos"] = true;
    config["isWindows"] = false;
    config["loading"] = "/loading.html";
    config["onboarding"] = "/onboarding.html";
    config["sidebarBrowserVersion"] = 1;
    config["supportsSidebarBrowser"] = true;
    config["zoomLadder"] = chrome::zoom::ZOOM_LADDER;
    // "</script>" cannot end anything here: the script is injected as a user script, not into markup.
    const std::string json = platform::json::write_compact(config);
    std::string script(generated::page_bridge_js);
    constexpr std::string_view marker = "__VELLORO_CONFIG__";
    script.replace(script.rfind(marker), marker.size(), json);
    return script;
}

}  // namespace velloro::shell::web::navigation
