// proxy_environment.hpp — the proxy variables for a child's environment: the system proxy
// settings carried into HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (each also in lower case)
// and NODE_USE_ENV_PROXY, never overriding what this process's environment already sets, except
// that NO_PROXY and no_proxy receive a merged list.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velloro/platform/system_proxy.hpp"

namespace velloro::platform {

// The part of SystemProxySettings that becomes variables.
struct ProxySettings {
    std::vector<std::string> exceptions;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::optional<std::string> all_proxy;
};

// Every variable of an environment, raw bytes, in the order the environment holds them.
using EnvironmentSnapshot = std::vector<std::pair<std::string, std::string>>;
// Ordered (name, value) pairs to set on a child, at most nine.
using ProxyEnvironment = std::vector<std::pair<std::string, std::string>>;

// Reads this process's environment and the system settings; warnings go to standard error.
ProxyEnvironment proxy_environment();
// All the rules, over any snapshot.
ProxyEnvironment proxy_environment_from(const EnvironmentSnapshot& environment,
                                        const std::optional<ProxySettings>& settings);
EnvironmentSnapshot current_environment();

}  // namespace velloro::platform
