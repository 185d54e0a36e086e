/*
 * Checks how proxy variables already in the environment are combined with the desktop's proxy
 * settings into variables for child processes. The first test feeds plain values to
 * proxy_environment_from and compares the whole result. The fixture tests write a GSettings
 * keyfile into a temporary directory and start a probe program with a cleared environment, which
 * prints the settings it read and the environment it derived as JSON. A fresh process per run
 * keeps GIO state and the caller's own proxy variables out of the results.
 */
#include <gtest/gtest.h>

#include "velloro/platform/command.hpp"
#include "velloro/platform/json.hpp"
#include "velloro/platform/proxy_environment.hpp"
#include "test_support.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;

namespace {

const std::string loopback = "localhost,127.0.0.1,::1";

// Fills the fields by position: exceptions, http, https, socks.
ProxySettings http_only(std::string url) { return ProxySettings{{}, std::move(url), std::nullopt, std::nullopt}; }

}  // namespace

TEST(ProxyEnvironment, RulesOverSnapshots) {
    const struct {
        const char* name;
        EnvironmentSnapshot env;
        // No value means that no system settings were available at all, which differs from
        // settings that hold only exceptions.
        std::optional<ProxySettings> settings;
        // NODE_USE_ENV_PROXY is expected only where a proxy is active. A NO_PROXY that already
        // exists is still completed without one, whereas exceptions from the settings alone
        // produce nothing.
        ProxyEnvironment expected;
    } cases[] = {
        {"system proxy only", {}, http_only("http://p:1"),
         {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:1"}, {"NO_PROXY", loopback},
          {"no_proxy", loopback}, {"NODE_USE_ENV_PROXY", "1"}}},
        {"lower-case variable wins over the system", {{"http_proxy", "X"}}, http_only("P"),
         {{"HTTP_PROXY", "X"}, {"http_proxy", "X"}, {"NO_PROXY", loopback}, {"no_proxy", loopback},
          {"NODE_USE_ENV_PROXY", "1"}}},
        {"both names keep their values", {{"HTTP_PROXY", "A"}, {"http_proxy", "B"}}, std::nullopt,
         {{"HTTP_PROXY", "A"}, {"http_proxy", "B"}, {"NO_PROXY", loopback}, {"no_proxy", loopback},
          {"NODE_USE_ENV_PROXY", "1"}}},
        {"empty variable suppresses the system value", {{"HTTP_PROXY", ""}}, http_only("P"),
         {{"HTTP_PROXY", ""}, {"http_proxy", ""}}},
        {"only the upper-case name makes a proxy active", {{"HTTP_PROXY", ""}, {"http_proxy", "X"}}, std::nullopt,
         {{"HTTP_PROXY", ""}, {"http_proxy", "X"}}},
        {"existing NO_PROXY merges system exceptions", {{"NO_PROXY", "corp"}},
         ProxySettings{{".a.b", "10.0.0.0/8"}, std::nullopt, std::nullopt, std::nullopt},
         {{"NO_PROXY", "corp,.a.b,10.0.0.0/8," + loopback}, {"no_proxy", "corp,.a.b,10.0.0.0/8," + loopback}}},
        {"duplicates fold ASCII case, first spelling stays", {{"NO_PROXY", "a, ,A,LOCALHOST"}, {"no_proxy", " b "}},
         std::nullopt,
         {{"NO_PROXY", "a,LOCALHOST,b,127.0.0.1,::1"}, {"no_proxy", "a,LOCALHOST,b,127.0.0.1,::1"}}},
        {"socks only", {}, ProxySettings{{"corp"}, std::nullopt, std::nullopt, "socks5://s:1080"},
         {{"ALL_PROXY", "socks5://s:1080"}, {"all_proxy", "socks5://s:1080"}, {"NO_PROXY", "corp," + loopback},
          {"no_proxy", "corp," + loopback}, {"NODE_USE_ENV_PROXY", "1"}}},
        {"existing NODE_USE_ENV_PROXY is kept", {{"NODE_USE_ENV_PROXY", "0"}}, http_only("P"),
         {{"HTTP_PROXY", "P"}, {"http_proxy", "P"}, {"NO_PROXY", loopback}, {"no_proxy", loopback},
          {"NODE_USE_ENV_PROXY", "0"}}},
        {"no proxy anywhere: exceptions unused", {}, ProxySettings{{"corp"}, std::nullopt, std::nullopt, std::nullopt},
         {}},
        {"invalid UTF-8 in NO_PROXY is replaced", {{"no_proxy", "a\xff"}}, std::nullopt,
         {{"NO_PROXY", "a\xEF\xBF\xBD," + loopback}, {"no_proxy", "a\xEF\xBF\xBD," + loopback}}},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_environment_from(c.env, c.settings), c.expected) << c.name;
}

// The GSettings mapping, read by a fresh process through the keyfile backend, as a program would.
class GnomeProxySettings : public ::testing::Test {
protected:
    struct Probe {
        json::Value result;
        std::string stderr_text;
    };

    // Failures in here do not stop the test: a probe that fails or prints bad JSON marks the test
    // as failed and yields an empty value.
    Probe run(const std::string& keyfile, EnvironmentSnapshot env = {}, bool schemas = true) {
        // The keyfile backend looks for this path below XDG_CONFIG_HOME, which is set to match a
        // few lines down.
        const fs::path settings = dir_.path() / "config/glib-2.0/settings";
        fs::create_directories(settings);
        write_text(settings / "keyfile", keyfile);
        Command probe(VELLORO_TEST_PROXY_PROBE);
        probe.env_clear()
            .env("GSETTINGS_BACKEND", "keyfile")
            .env("XDG_CONFIG_HOME", (dir_.path() / "config").string())
            .env("HOME", dir_.path().string());
        // Pointing both data paths at an empty directory hides the installed schemas, so the probe
        // finds none for the proxy settings.
        if (!schemas) {
            fs::create_directories(dir_.path() / "no-schemas");
            probe.env("XDG_DATA_DIRS", (dir_.path() / "no-schemas").string())
                .env("XDG_DATA_HOME", (dir_.path() / "no-schemas").string());
        }
        // Applied last, so a test can also override the variables set above.
        for (auto& [n, v] : env) probe.env(n, v);
        auto out = probe.output();
        EXPECT_TRUE(out && out->status.success());
        auto parsed = json::parse(out ? out->stdout_bytes : "");
        EXPECT_TRUE(parsed) << (out ? out->stdout_bytes + out->stderr_bytes : "");
        return {parsed ? *parsed : json::Value{}, out ? out->stderr_bytes : ""};
    }

    // Compact JSON text makes the comparisons cover the order of keys and entries too.
    static std::string text(const json::Value& v) { return json::write_compact(json::to_document(v)); }

    TempDir dir_;
};

TEST_F(GnomeProxySettings, ManualSettingsBecomeTheChildEnvironment) {
    // One run covers several conversions: the host is trimmed, an IPv6 host gets brackets,
    // "<local>" is dropped, "*.corp.example" loses its star, and a port of 0 disables the socks
    // proxy.
    auto probe = run(
        "[system/proxy]\nmode='manual'\nignore-hosts=['<local>', '*.corp.example', '10.0.0.0/8']\n"
        "[system/proxy/http]\nhost='  proxy.example '\nport=3128\nuse-authentication=true\n"
        "authentication-user='alice'\nauthentication-password='secret'\n"
        "[system/proxy/https]\nhost='::1'\nport=8443\n"
        "[system/proxy/socks]\nhost='socks.example'\nport=0\n",
        {{"NO_PROXY", "intranet"}, {"https_proxy", "http://mine:1"}});
    EXPECT_FALSE(probe.result.find("gio_before")->boolean) << "GIO must not be loaded before the settings are read";
    EXPECT_TRUE(probe.result.find("gio_after")->boolean);
    EXPECT_EQ(text(*probe.result.find("settings")),
              R"({"exceptions":[".corp.example","10.0.0.0/8"],"http_proxy":"http://proxy.example:3128",)"
              R"("https_proxy":"http://[::1]:8443","socks_proxy":null,"automatic":false})");
    const std::string no_proxy = "intranet,.corp.example,10.0.0.0/8,localhost,127.0.0.1,::1";
    // The https value comes from the caller's lower-case variable, not from the settings'
    // [::1]:8443, and is copied to the upper-case name.
    EXPECT_EQ(text(*probe.result.find("environment")),
              R"([["HTTP_PROXY","http://proxy.example:3128"],["http_proxy","http://proxy.example:3128"],)"
              R"(["HTTPS_PROXY","http://mine:1"],["https_proxy","http://mine:1"],)"
              R"(["NO_PROXY",")" + no_proxy + R"("],["no_proxy",")" + no_proxy + R"("],["NODE_USE_ENV_PROXY","1"]])");
    // The login in the keyfile must not reach the logs. The expected http URL above carries no
    // user name or password either.
    EXPECT_EQ(probe.stderr_text.find("secret"), std::string::npos);
    EXPECT_EQ(probe.stderr_text, "");
}

TEST_F(GnomeProxySettings, AutomaticNoneAndMissingSchema) {
    // Automatic mode gives the same result with and without a script URL.
    for (const char* autoconfig : {"'http://wpad/proxy.pac'", "''"}) {
        auto automatic = run(std::string("[system/proxy]\nmode='auto'\nautoconfig-url=") + autoconfig +
                             "\n[system/proxy/http]\nhost='p'\nport=80\n");
        EXPECT_EQ(text(*automatic.result.find("settings")),
                  R"({"exceptions":["localhost","127.0.0.0/8","::1"],"http_proxy":null,"https_proxy":null,)"
                  R"("socks_proxy":null,"automatic":true})");
        // The default exceptions were read, but with no proxy active they are not passed on. The
        // http host is ignored in this mode as well.
        EXPECT_EQ(text(*automatic.result.find("environment")), "[]");
        EXPECT_EQ(automatic.stderr_text, "velloro: automatic macOS proxy configuration cannot be represented in "
                                         "child-process environment variables\n");
    }

    auto none = run("[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='p'\nport=80\n",
                    {{"ALL_PROXY", "socks5://env:1"}});
    EXPECT_EQ(text(*none.result.find("environment")),
              R"([["ALL_PROXY","socks5://env:1"],["all_proxy","socks5://env:1"],)"
              R"(["NO_PROXY","localhost,127.0.0.0/8,::1,127.0.0.1"],)"
              R"(["no_proxy","localhost,127.0.0.0/8,::1,127.0.0.1"],["NODE_USE_ENV_PROXY","1"]])");

    // GSettings aborts the process when asked for a schema that is not installed, so the probe has
    // to look first. run() would report the crash as a failed exit.
    auto missing = run("[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='p'\nport=80\n", {}, false);
    EXPECT_EQ(text(*missing.result.find("settings")),
              R"({"exceptions":[],"http_proxy":null,"https_proxy":null,"socks_proxy":null,"automatic":false})");
    EXPECT_EQ(missing.stderr_text, "");
}

TEST_F(GnomeProxySettings, HttpsWithoutAHostGoesThroughTheHttpProxy) {
    // As GNOME's own resolver does: its https host unset or empty, https uses the http proxy.
    for (const char* https : {"", "[system/proxy/https]\nhost=''\nport=8443\n"}) {
        auto probe = run(std::string("[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='proxy.example'\nport=3128\n") +
                         https);
        // Both forms fall back to the http host together with its port: 3128 appears, and the 8443
        // given beside the empty host is discarded.
        EXPECT_EQ(text(*probe.result.find("settings")),
                  R"({"exceptions":["localhost","127.0.0.0/8","::1"],"http_proxy":"http://proxy.example:3128",)"
                  R"("https_proxy":"http://proxy.example:3128","socks_proxy":null,"automatic":false})")
            << https;
    }
}
