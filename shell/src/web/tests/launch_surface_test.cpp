#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "shell_test_support.hpp"
#include "web/launch_surface.hpp"
#include "web/launcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velloro::shell::web::launcher::FoundAt;
using velloro::shell::web::launcher::LaunchPreferences;
using velloro::shell::web::launcher::Launcher;
using velloro::shell::web::launcher::LaunchTiming;
using velloro::shell::web::launcher::Surface;
using velloro::shell::web::launcher::surface_from_json;

TEST(LaunchSurface, ReadsTheTwoNamesAndTheVariantObject) {
    const struct {
        nlohmann::json value;
        std::optional<Surface> surface;
        std::string error;
    } cases[] = {
        {"native-shell", Surface::NativeShell, ""},
        {"codex-desktop", Surface::CodexDesktop, ""},
        {{{"codex-desktop", nullptr}}, Surface::CodexDesktop, ""},
        {"Native-Shell", std::nullopt, "unknown variant `Native-Shell`, expected `native-shell` or `codex-desktop`"},
        {"web", std::nullopt, "unknown variant `web`, expected `native-shell` or `codex-desktop`"},
        {7, std::nullopt, "invalid type: number, expected `native-shell` or `codex-desktop`"},
        {{{"native-shell", 1}}, std::nullopt, "invalid type: object, expected `native-shell` or `codex-desktop`"},
    };
    for (const auto& c : cases) {
        auto r = surface_from_json(c.value);
        if (c.surface) {
            ASSERT_TRUE(r) << c.value;
            EXPECT_EQ(*r, *c.surface);
        } else {
            ASSERT_FALSE(r) << c.value;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(LaunchPreferences, NeedsABooleanInstalledFlagAndNothingAfterTheObject) {
    auto ok = LaunchPreferences::from_json(R"({"surface":"x","codexDesktopInstalled":true})" "\n");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->codex_desktop_installed);
    const struct {
        std::string text, error;
    } bad[] = {
        {R"({"surface":"x"})", "missing field `codexDesktopInstalled` at line 1 column 15"},
        {R"({"codexDesktopInstalled":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 30"},
    };
    for (const auto& c : bad) {
        auto r = LaunchPreferences::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(LaunchPreferences::from_json(R"({"codexDesktopInstalled":true} x)"));
}

namespace {

// The session id of a live process (field 6 of its stat line).
long session_of(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    rest >> state >> parent >> group >> session;
    return session;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; }

}  // namespace

class CodexLaunch : public ::testing::Test {
protected:
    CodexLaunch()
        : tmp(), config_env("STANDIN_VELLORO_CONFIG", (tmp.path() / "config").string()),
          log_env("STANDIN_VELLORO_LOG", (tmp.path() / "log").string()),
          managed_env("CODEX_DESKTOP_MANAGED", "1"),
          owner_env("CODEX_SERVICE_OWNER", "velloro"),
          kept_env("CODEX_HOME", "/kept") {}
    ~CodexLaunch() override {
        // Launch children outlive the call; end the ones still running.
        for (const auto& call : calls())
            if (call["argv"].size() > 1 && call["argv"][1] == "launch") ::kill(call["pid"].get<pid_t>(), SIGKILL);
    }
    void configure(const std::string& text) { write_text(tmp.path() / "config", text); }
    std::vector<nlohmann::json> calls() { return read_json_lines(tmp.path() / "log"); }
    std::vector<nlohmann::json> launches() {
        std::vector<nlohmann::json> out;
        for (auto& c : calls())
            if (c["argv"][1] == "launch") out.push_back(c);
        return out;
    }
    TempDir tmp;
    ScopedEnv config_env, log_env, managed_env, owner_env, kept_env;
    Launcher launcher{FoundAt{VELLORO_STANDIN_LAUNCHER}, tmp.path() / "data", true};
    LaunchTiming short_wait{2s, 25ms, 250ms};
};

TEST_F(CodexLaunch, ReadyLineEndsTheWaitWhileTheDetachedLauncherRuns) {
    configure("launch.stay_ms=3000\n");
    const auto started = std::chrono::steady_clock::now();
    auto r = launcher.launch_codex_desktop(short_wait);
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

    const auto log = launches();
    ASSERT_EQ(log.size(), 1u);
    const auto pid = log[0]["pid"].get<pid_t>();
    ASSERT_TRUE(alive(pid)) << "the launcher keeps running after ready";
    EXPECT_EQ(session_of(pid), pid) << "it leads a session of its own";
    EXPECT_EQ(log[0]["argv"], nlohmann::json({VELLORO_STANDIN_LAUNCHER, "launch"}));
    EXPECT_FALSE(log[0]["env"].contains("CODEX_DESKTOP_MANAGED"));
    EXPECT_FALSE(log[0]["env"].contains("CODEX_SERVICE_OWNER"));
    EXPECT_EQ(log[0]["env"]["CODEX_HOME"], "/kept");
    EXPECT_EQ(log[0]["env"]["VELLORO_DATA_DIR"], (tmp.path() / "data").string());
    EXPECT_EQ(log[0]["streams"][0], "/dev/null");
    // Collected by the reaper: no zombie is left once it ends.
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5s));
}

TEST_F(CodexLaunch, EndsByTheChildsExitWhenNoExactReadyLineCame) {
    const struct {
        std::string config;
        std::optional<std::string> error;
    } cases[] = {
        {"launch.ready=0\n", std::nullopt},
        {"launch.ready=0\nlaunch.stdout=ready \\n ready\\nready\n", std::nullopt},
        {"launch.ready=0\nlaunch.stdout=ready \\n\nlaunch.stderr=velloro: Codex Desktop failed\\n\nlaunch.exit=3\n",
         "Codex Desktop failed"},
        {"launch.stderr=TypeError: early cause\\n\nlaunch.stderr_bytes=40000\nlaunch.stderr_end=\\nNode.js v20\\n\n"
         "launch.exit=1\n",
         std::string(240, 'x') + "\u2026"},
        {"launch.ready=0\nlaunch.exit=2\n", "`velloro launch` failed (exit status: 2). See Velloro diagnostics for details."},
    };
    for (const auto& c : cases) {
        configure(c.config);
        auto r = launcher.launch_codex_desktop(short_wait);
        if (!c.error) {
            EXPECT_TRUE(r) << c.config << r.error();
        } else {
            ASSERT_FALSE(r) << c.config;
            EXPECT_EQ(r.error(), *c.error) << c.config;
        }
    }
}

TEST_F(CodexLaunch, TimesOutAndLeavesTheLauncherRunning) {
    configure("launch.ready=0\nlaunch.delay_ms=5000\n");
    const auto started = std::chrono::steady_clock::now();
    auto r = launcher.launch_codex_desktop(LaunchTiming{300ms, 25ms, 250ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), velloro::shell::web::launcher::launch_timed_out_text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_TRUE(alive(launches()[0]["pid"].get<pid_t>()));
}

TEST_F(CodexLaunch, OpenChecksTheInstallationFirst) {
    const struct {
        std::string config, error;
    } cases[] = {
        {"launch.installed=absent\n",
         "Cannot read Velloro launch preferences: missing field `codexDesktopInstalled` at line 1 column 2"},
        {"launch.installed=0\n", "Codex Desktop is not installed / 未安装官方 Codex Desktop"},
        {"launch-prefs.exit=4\nlaunch-prefs.stderr=velloro: prefs are broken\\n\n", "prefs are broken"},
    };
    for (const auto& c : cases) {
        configure(c.config);
        auto r = launcher.open_codex(short_wait);
        ASSERT_FALSE(r) << c.config;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(launches().empty());
    configure("launch.installed=1\n");
    EXPECT_TRUE(launcher.open_codex(short_wait));
    EXPECT_EQ(launches().size(), 1u);
}

TEST_F(CodexLaunch, OneLaunchAtATimeAndNoneWhileQuitting) {
    configure("launch.ready=0\nlaunch.delay_ms=400\n");
    const auto started = std::chrono::steady_clock::now();
    std::thread first([&] { EXPECT_TRUE(launcher.launch_codex_desktop(short_wait)); });
    std::thread second([&] { EXPECT_TRUE(launcher.launch_codex_desktop(short_wait)); });
    first.join();
    second.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 780ms);
    EXPECT_EQ(launches().size(), 2u);

    launcher.begin_quitting();
    auto r = launcher.launch_codex_desktop(short_wait);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Velloro is shutting down");
}
