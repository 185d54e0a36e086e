/*
 * Checks how a dictionary of system proxy settings turns into proxy URLs and into one settings
 * value. A table covers the rules for a single URL, then whole dictionaries show how manual
 * proxies, exceptions and the automatic flags combine. Values of a wrong type or out of range are
 * treated as absent and raise no error.
 */
#include <gtest/gtest.h>

#include "velloro/platform/system_proxy.hpp"

using namespace velloro::platform;

namespace {

// The 64-bit parameter fixes the stored type as integer, which matters because a boolean flag is
// not accepted.
ProxyValue i(std::int64_t v) { return ProxyValue{v}; }
ProxyValue s(std::string v) { return ProxyValue{std::move(v)}; }

// Fills in all three keys, so the case with a missing host has to spell out its own dictionary.
ProxyDictionary http(ProxyValue enable, ProxyValue host, ProxyValue port) {
    return {{"HTTPEnable", std::move(enable)}, {"HTTPProxy", std::move(host)}, {"HTTPPort", std::move(port)}};
}

}  // namespace

TEST(SystemProxy, ProxyUrlRules) {
    const struct {
        const char* name;
        ProxyDictionary dict;
        std::optional<std::string> url;
    } cases[] = {
        {"plain", http(i(1), s("proxy.corp"), i(3128)), "http://proxy.corp:3128"},
        {"blanks around host", http(i(1), s("  proxy.corp\t"), i(8080)), "http://proxy.corp:8080"},
        {"ipv6", http(i(1), s("::1"), i(80)), "http://[::1]:80"},
        {"ipv6 bracketed", http(i(1), s("[::1]"), i(80)), "http://[::1]:80"},
        {"zone suffix", http(i(1), s("fe80::1%en0"), i(80)), "http://[fe80::1%en0]:80"},
        {"port 0", http(i(1), s("p"), i(0)), std::nullopt},
        {"port 65535", http(i(1), s("p"), i(65535)), "http://p:65535"},
        {"port 65536", http(i(1), s("p"), i(65536)), std::nullopt},
        {"port as string", http(i(1), s("p"), s("80")), std::nullopt},
        {"enable as boolean", http(ProxyValue{true}, s("p"), i(80)), std::nullopt},
        {"enable 0", http(i(0), s("p"), i(80)), std::nullopt},
        {"blank host", http(i(1), s("   "), i(80)), std::nullopt},
        {"host missing", {{"HTTPEnable", i(1)}, {"HTTPPort", i(80)}}, std::nullopt},
        {"host as integer", http(i(1), i(5), i(80)), std::nullopt},
    };
    // The prefix "HTTP" selects the keys HTTPEnable, HTTPProxy and HTTPPort, while "http" is the
    // scheme written into the URL.
    for (const auto& c : cases) EXPECT_EQ(proxy_url(c.dict, "HTTP", "http"), c.url) << c.name;
}

TEST(SystemProxy, SettingsFromDictionary) {
    // An enable value of 7 counts as on: any integer used here other than 0 switches the proxy on.
    ProxyDictionary manual = {
        {"HTTPSEnable", i(1)},  {"HTTPSProxy", s("secure")}, {"HTTPSPort", i(443)},
        {"SOCKSEnable", i(7)},  {"SOCKSProxy", s("socks")},  {"SOCKSPort", i(1080)},
        {"ExceptionsList",
         ProxyValue{std::vector<ProxyValue>{s("<local>"), s(""), s("  *.a.b "), s("*.local"), s("10.0.0.0/8"), i(3),
                                            s("*."), s("Mixed.Case")}}},
    };
    auto settings = proxy_settings_from_dictionary(manual);
    EXPECT_FALSE(settings.automatic);
    EXPECT_EQ(settings.http_proxy, std::nullopt);
    EXPECT_EQ(settings.https_proxy, "http://secure:443");  // the scheme of the HTTPS proxy is http
    EXPECT_EQ(settings.socks_proxy, "socks5://socks:1080");
    // Of the eight entries five remain, in order. "<local>", the empty string and the integer are
    // dropped, "  *.a.b " is trimmed and loses its star to give ".a.b", "*." shrinks to ".", and
    // letter case is kept.
    EXPECT_EQ(settings.exceptions, (std::vector<std::string>{".a.b", ".local", "10.0.0.0/8", ".", "Mixed.Case"}));

    // Automatic configuration hides the manual proxies but keeps the exceptions.
    for (const char* key : {"ProxyAutoConfigEnable", "ProxyAutoDiscoveryEnable"}) {
        ProxyDictionary automatic = http(i(1), s("p"), i(80));
        automatic.emplace(key, i(1));
        automatic.emplace("ExceptionsList", ProxyValue{std::vector<ProxyValue>{s("corp")}});
        auto a = proxy_settings_from_dictionary(automatic);
        EXPECT_TRUE(a.automatic) << key;
        EXPECT_EQ(a.http_proxy, std::nullopt) << key;
        EXPECT_EQ(a.exceptions, std::vector<std::string>{"corp"}) << key;
    }
    // A boolean flag does not switch automatic mode on, and a string in place of the exceptions
    // list is ignored, so the result equals the defaults.
    ProxyDictionary flag_as_bool = {{"ProxyAutoConfigEnable", ProxyValue{true}}, {"ExceptionsList", s("x")}};
    EXPECT_EQ(proxy_settings_from_dictionary(flag_as_bool), SystemProxySettings{});
    EXPECT_EQ(proxy_settings_from_dictionary({}), SystemProxySettings{});
}
