// system_proxy.hpp — the user's current network proxy settings, reduced to the proxy URLs, the
// bypass exceptions and whether automatic configuration is on. A fresh snapshot on every call.
//
// The rules read a proxies dictionary with the macOS keys ("HTTPEnable", "HTTPProxy", "HTTPPort",
// "ExceptionsList", ...). On Linux that dictionary is built from GSettings org.gnome.system.proxy;
// GIO is loaded only when the settings are read, so programs that never ask do not pay for it.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velloro/platform/error.hpp"

namespace velloro::platform {

// A property-list value as far as the proxy rules look at one.
struct ProxyValue {
    std::variant<std::int64_t, bool, double, std::string, std::vector<ProxyValue>> value;
};
using ProxyDictionary = std::map<std::string, ProxyValue, std::less<>>;

struct SystemProxySettings {
    std::vector<std::string> exceptions;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;  // its scheme is "http" too
    std::optional<std::string> socks_proxy;  // "socks5://host:port"
    bool automatic = false;                  // when true, the three URLs are absent
    bool operator==(const SystemProxySettings&) const = default;
};

std::expected<SystemProxySettings, PlatformError> system_proxy_settings();

// The rules over one proxies dictionary.
SystemProxySettings proxy_settings_from_dictionary(const ProxyDictionary& proxies);
std::optional<std::string> proxy_url(const ProxyDictionary& proxies, std::string_view prefix, std::string_view scheme);
std::optional<std::string> normalize_exception(std::string_view entry);

}  // namespace velloro::platform
