// gnome_proxy.hpp — GSettings org.gnome.system.proxy (and its http, https and socks children) as
// the proxies dictionary that the proxy rules read. GIO is loaded on the first call, not before.
#pragma once
#include <expected>
#include <optional>

#include "velloro/platform/error.hpp"
#include "velloro/platform/system_proxy.hpp"

namespace velloro::platform::gnome_proxy {

// Nothing when the proxy schema is not installed (no system settings).
std::expected<std::optional<ProxyDictionary>, PlatformError> read_proxies_dictionary();

}  // namespace velloro::platform::gnome_proxy
