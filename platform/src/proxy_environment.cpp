/*
 * Builds the list of proxy variables for a child process from the current environment and the
 * system proxy settings. proxy_environment gathers both and passes them to proxy_environment_from,
 * which works on its arguments alone. For the proxies themselves, a variable already set wins over
 * the system settings; the exception lists of both sources are merged instead. Whether exceptions
 * are added depends on the proxy pairs already in the result, so those pairs must be appended
 * first.
 */
#include "velloro/platform/proxy_environment.hpp"

#include <cstdio>
#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velloro/platform/utf8.hpp"

extern char** environ;

namespace velloro::platform {

namespace {

// The match is case-sensitive and the first of several equal names wins. The pointer leads into
// the snapshot, so it must not outlive it; a variable set to nothing still gives a non-null
// pointer and counts as set.
const std::string* find(const EnvironmentSnapshot& environment, std::string_view name) {
    for (const auto& [n, v] : environment)
        if (n == name) return &v;
    return nullptr;
}

// When both spellings are set, each keeps its own value, even if they differ. When one is set, it
// fills both names: http_proxy=x alone gives HTTP_PROXY=x and http_proxy=x. The fallback value is
// used only when neither exists, so an empty variable also keeps the system proxy out.
void append_proxy_pair(ProxyEnvironment& result, const EnvironmentSnapshot& environment, const char* upper,
                       const char* lower, const std::optional<std::string>& value) {
    const std::string* upper_value = find(environment, upper);
    const std::string* lower_value = find(environment, lower);
    if (upper_value && lower_value) {
        result.emplace_back(upper, *upper_value);
        result.emplace_back(lower, *lower_value);
    } else if (upper_value || lower_value) {
        const std::string& only = upper_value ? *upper_value : *lower_value;
        result.emplace_back(upper, only);
        result.emplace_back(lower, only);
    } else if (value) {
        result.emplace_back(upper, *value);
        result.emplace_back(lower, *value);
    }
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view white_space = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(white_space);
    // Without this test a blank string would reach substr with npos as its start, which throws.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(white_space) - first + 1);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void split_into(std::vector<std::string>& items, std::string_view list) {
    std::size_t start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        // Empty pieces are kept: "a,,b" gives three items and an empty list gives one. The caller
        // drops them after trimming.
        items.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

}  // namespace

ProxyEnvironment proxy_environment_from(const EnvironmentSnapshot& environment,
                                        const std::optional<ProxySettings>& settings) {
    ProxyEnvironment result;
    const std::optional<std::string> none;
    append_proxy_pair(result, environment, "HTTP_PROXY", "http_proxy", settings ? settings->http_proxy : none);
    append_proxy_pair(result, environment, "HTTPS_PROXY", "https_proxy", settings ? settings->https_proxy : none);
    append_proxy_pair(result, environment, "ALL_PROXY", "all_proxy", settings ? settings->all_proxy : none);

    // A proxy set to nothing does not count as active, so an empty HTTP_PROXY alone brings in
    // neither the loopback exceptions nor NODE_USE_ENV_PROXY.
    bool proxy_active = false;
    for (const auto& [name, value] : result)
        if ((name == "HTTP_PROXY" || name == "HTTPS_PROXY" || name == "ALL_PROXY") && !value.empty())
            proxy_active = true;

    const std::string* no_proxy_upper = find(environment, "NO_PROXY");
    const std::string* no_proxy_lower = find(environment, "no_proxy");
    if (proxy_active || no_proxy_upper || no_proxy_lower) {
        std::vector<std::string> raw;
        if (no_proxy_upper) split_into(raw, utf8_lossy(*no_proxy_upper));
        if (no_proxy_lower) split_into(raw, utf8_lossy(*no_proxy_lower));
        if (settings) raw.insert(raw.end(), settings->exceptions.begin(), settings->exceptions.end());
        for (const char* loopback : {"localhost", "127.0.0.1", "::1"}) raw.emplace_back(loopback);

        std::vector<std::string> kept;
        std::vector<std::string> folded;
        for (const auto& item : raw) {
            const std::string_view trimmed = trim(item);
            if (trimmed.empty()) continue;
            std::string key = ascii_lower(trimmed);
            if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
            folded.push_back(std::move(key));
            kept.emplace_back(trimmed);
        }
        const std::string joined = fmt::format("{}", fmt::join(kept, ","));
        result.emplace_back("NO_PROXY", joined);
        result.emplace_back("no_proxy", joined);
    }

    // A value already present is passed on whatever it is, even with no active proxy; the default
    // of 1 never replaces it.
    if (const std::string* node = find(environment, "NODE_USE_ENV_PROXY"))
        result.emplace_back("NODE_USE_ENV_PROXY", *node);
    else if (proxy_active)
        result.emplace_back("NODE_USE_ENV_PROXY", "1");
    return result;
}

EnvironmentSnapshot current_environment() {
    EnvironmentSnapshot snapshot;
    // environ can itself be null, for example after clearenv, hence the first test. No other
    // thread may change the environment during this loop.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Only the first equals sign separates, so A=b=c gives the name A and the value b=c.
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        snapshot.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return snapshot;
}

ProxyEnvironment proxy_environment() {
    const EnvironmentSnapshot environment = current_environment();
    // Stays empty if the system settings cannot be read; the failure is only printed, and the
    // result then rests on the environment alone.
    std::optional<ProxySettings> settings;
    auto system = system_proxy_settings();
    if (!system) {
        std::fputs(fmt::format("velloro: could not read macOS system proxy settings: {}\n", system.error().display())
                       .c_str(),
                   stderr);
    } else {
        if (system->automatic)
            std::fputs("velloro: automatic macOS proxy configuration cannot be represented in child-process "
                       "environment variables\n",
                       stderr);
        // The values are matched by position, so their order must follow ProxySettings; the SOCKS
        // proxy takes the place of all_proxy.
        settings = ProxySettings{system->exceptions, system->http_proxy, system->https_proxy, system->socks_proxy};
    }
    return proxy_environment_from(environment, settings);
}

}  // namespace velloro::platform
