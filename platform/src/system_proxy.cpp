/*
 * Turns the desktop's proxy dictionary into proxy URLs and a list of exceptions.
 * system_proxy_settings reads the dictionary, and proxy_settings_from_dictionary builds each URL
 * from the Enable, Proxy and Port keys that share a prefix. An entry that is missing, of the wrong
 * type or out of range is treated as absent; only a failed read is returned as an error.
 */
#include "velloro/platform/system_proxy.hpp"

#include <fmt/format.h>

#include "linux/gnome_proxy.hpp"

namespace velloro::platform {

namespace {

constexpr std::string_view white_space = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(white_space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(white_space) - first + 1);
}

const ProxyValue* lookup(const ProxyDictionary& proxies, std::string_view key) {
    auto it = proxies.find(key);
    return it == proxies.end() ? nullptr : &it->second;
}

// A value of another type gives the same result as a missing key, so a port stored as the text
// "8080" is ignored.
std::optional<std::int64_t> integer(const ProxyDictionary& proxies, std::string_view key) {
    const ProxyValue* v = lookup(proxies, key);
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&v->value)) return *i;
    return std::nullopt;
}

bool flag(const ProxyDictionary& proxies, std::string_view key) { return integer(proxies, key).value_or(0) != 0; }

}  // namespace

std::optional<std::string> proxy_url(const ProxyDictionary& proxies, std::string_view prefix, std::string_view scheme) {
    const std::string p(prefix);
    if (!flag(proxies, p + "Enable")) return std::nullopt;
    const ProxyValue* host_value = lookup(proxies, p + "Proxy");
    const auto* host_text = host_value ? std::get_if<std::string>(&host_value->value) : nullptr;
    if (!host_text) return std::nullopt;
    auto port = integer(proxies, p + "Port");
    if (!port) return std::nullopt;
    std::string host(trim(*host_text));
    // The range is tested on the full 64-bit value, so 0, negative numbers and 65536 all mean no
    // proxy.
    if (host.empty() || *port < 1 || *port > 65535) return std::nullopt;
    // An IPv6 host needs brackets, or its colons would run into the port: ::1 with port 8080
    // becomes [::1]:8080. A host that already has them is left alone.
    if (host.find(':') != std::string::npos && !(host.starts_with('[') && host.ends_with(']')))
        host = "[" + host + "]";
    return fmt::format("{}://{}:{}", scheme, host, *port);
}

std::optional<std::string> normalize_exception(std::string_view entry) {
    const std::string_view trimmed = trim(entry);
    if (trimmed.empty() || trimmed == "<local>") return std::nullopt;
    // A leading wildcard becomes a dot suffix, so "*.corp" gives ".corp"; a star anywhere else is
    // kept.
    if (trimmed.starts_with("*.")) return std::string(".") + std::string(trimmed.substr(2));
    return std::string(trimmed);
}

SystemProxySettings proxy_settings_from_dictionary(const ProxyDictionary& proxies) {
    SystemProxySettings settings;
    settings.automatic = flag(proxies, "ProxyAutoConfigEnable") || flag(proxies, "ProxyAutoDiscoveryEnable");
    // Under automatic configuration the manual entries are not used, but the exceptions below are
    // still collected.
    if (!settings.automatic) {
        settings.http_proxy = proxy_url(proxies, "HTTP", "http");
        // The scheme says how the proxy itself is reached, not what traffic it carries, so the
        // HTTPS entry also gets http.
        settings.https_proxy = proxy_url(proxies, "HTTPS", "http");
        settings.socks_proxy = proxy_url(proxies, "SOCKS", "socks5");
    }
    if (const ProxyValue* list = lookup(proxies, "ExceptionsList"))
        if (const auto* items = std::get_if<std::vector<ProxyValue>>(&list->value))
            for (const auto& item : *items)
                if (const auto* text = std::get_if<std::string>(&item.value))
                    if (auto entry = normalize_exception(*text)) settings.exceptions.push_back(std::move(*entry));
    return settings;
}

std::expected<SystemProxySettings, PlatformError> system_proxy_settings() {
    auto proxies = gnome_proxy::read_proxies_dictionary();
    if (!proxies) return std::unexpected(std::move(proxies.error()));
    // A read that succeeds without finding a dictionary means no proxy is configured, which is not
    // an error.
    if (!*proxies) return SystemProxySettings{};
    return proxy_settings_from_dictionary(**proxies);
}

}  // namespace velloro::platform
