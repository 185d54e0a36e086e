// proxy_probe — prints, as one JSON object: whether GIO was mapped before the settings were read,
// the system proxy settings (or the error), the child proxy environment, and whether GIO was mapped
// afterwards. The warnings of proxy_environment go to standard error as they would in a program.
#include <fstream>
#include <iostream>
#include <string>

#include "velloro/platform/json.hpp"
#include "velloro/platform/proxy_environment.hpp"
#include "velloro/platform/system_proxy.hpp"

namespace {

bool gio_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libgio-2.0") != std::string::npos) return true;
    return false;
}

}  // namespace

int main() {
    using namespace velloro::platform;
    nlohmann::ordered_json out;
    out["gio_before"] = gio_mapped();
    auto settings = system_proxy_settings();
    if (settings) {
        nlohmann::ordered_json s;
        s["exceptions"] = settings->exceptions;
        s["http_proxy"] = settings->http_proxy ? nlohmann::ordered_json(*settings->http_proxy) : nullptr;
        s["https_proxy"] = settings->https_proxy ? nlohmann::ordered_json(*settings->https_proxy) : nullptr;
        s["socks_proxy"] = settings->socks_proxy ? nlohmann::ordered_json(*settings->socks_proxy) : nullptr;
        s["automatic"] = settings->automatic;
        out["settings"] = s;
    } else {
        out["error"] = settings.error().display();
    }
    nlohmann::ordered_json env = nlohmann::ordered_json::array();
    for (const auto& [name, value] : proxy_environment()) env.push_back({name, value});
    out["environment"] = env;
    out["gio_after"] = gio_mapped();
    std::cout << json::write_compact(out) << "\n";
    return 0;
}
