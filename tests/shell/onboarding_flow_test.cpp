// The real program on its onboarding page, driven from the keyboard as a user would: the page reads the
// shell's state, opens the Web UI in the user's browser (xdg-open with a stand-in browser), and chooses
// this program's own window with "remember" ticked.
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using velloro::platform::Stdio;

namespace {

// Runs `args.front()` with the rest as its arguments. A command that cannot start or exits nonzero
// gives the same empty string as one that prints nothing, so callers can simply poll for text.
// `args` must not be empty.
std::string run_text(const std::vector<std::string>& args) {
    velloro::platform::Command c(args.front());
    c.args(std::vector<std::string>(args.begin() + 1, args.end())).stderr_mode(Stdio::Null);
    auto out = c.output();
    return out && out->status.success() ? out->stdout_bytes : std::string();
}

// Keeps the program's home, data directory, launcher log and browser record under one temporary
// directory, so tests share no state. `start` has to run before `visible_window`, which needs the
// child's process id.
class OnboardingFlow : public ::testing::Test {
protected:
    // Cleanup sits in the destructor so that a test ended early by a failed ASSERT still stops its
    // processes. The body runs before the members are destroyed, so `dir` and `child` are still
    // usable here.
    ~OnboardingFlow() override {
        stop_program_and_service(child, data());
    }
    fs::path data() const { return dir.path() / "data"; }
    fs::path opened() const { return dir.path() / "opened"; }
    void start(const std::vector<std::string>& extra = {"--onboarding"}, const std::string& config = "launch.installed=1\n") {
        for (const char* d : {"tmp", "xdg-data", "xdg-config"}) fs::create_directories(dir.path() / d);
        write_text(dir.path() / "launcher.conf", config);
        const fs::path browser = dir.path() / "browser";
        // The script writes its first argument with no trailing newline, which lets a test compare
        // the file with the login URL byte for byte.
        write_text(browser, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened().string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all);
        // The desktop's default handler and BROWSER both lead to the same script, whichever of
        // them xdg-open uses.
        install_system_browser(browser, dir.path() / "xdg-config", dir.path() / "xdg-data");
        std::vector<std::string> args = {"--data-dir", data().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto c = command(args,
                         {{"HOME", dir.path().string()},
                          {"TMPDIR", (dir.path() / "tmp").string()},
                          {"XDG_DATA_HOME", (dir.path() / "xdg-data").string()},
                          {"XDG_CONFIG_HOME", (dir.path() / "xdg-config").string()},
                          {"BROWSER", browser.string()},
                          {"VELLORO_LAUNCHER_EXECUTABLE", VELLORO_STANDIN_LAUNCHER},
                          {"STANDIN_VELLORO_CONFIG", (dir.path() / "launcher.conf").string()},
                          {"STANDIN_VELLORO_LOG", (dir.path() / "launcher.log").string()}})
                     .stdout_mode(Stdio::Null)
                     .spawn();
        ASSERT_TRUE(c);
        child.emplace(std::move(*c));
    }
    // Counts the logged launcher calls whose arguments match exactly. The first element of `argv`
    // is the program itself and is skipped: a call logged as [launcher, "web", "--background"]
    // matches {"web", "--background"}, but not {"web"}.
    std::size_t runs_of(const std::vector<std::string>& args) {
        std::size_t n = 0;
        for (auto& call : read_json_lines(dir.path() / "launcher.log")) {
            auto argv = call["argv"].get<std::vector<std::string>>();
            if (std::vector<std::string>(argv.begin() + 1, argv.end()) == args) ++n;
        }
        return n;
    }
    // Polls because the window appears some time after the process starts. xdotool prints one id a
    // line and the first is taken, so "12\n34\n" gives "12". The result is empty when no window
    // shows within 20 s.
    std::string visible_window() {
        std::string window;
        (void)wait_until([&] {
            const auto found = run_text({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(child->id())});
            window = found.substr(0, found.find('\n'));
            return !window.empty();
        }, 20s);
        return window;
    }
    bool ran(const std::vector<std::string>& args) {
        for (auto& call : read_json_lines(dir.path() / "launcher.log")) {
            auto argv = call["argv"].get<std::vector<std::string>>();
            if (std::vector<std::string>(argv.begin() + 1, argv.end()) == args) return true;
        }
        return false;
    }
    // Activation and key presses go in one xdotool run, and `--sync` holds the keys back until the
    // window is active, as they would otherwise reach another window. The result is dropped;
    // callers check the effect through the log or a file.
    void keys(const std::string& window, const std::vector<std::string>& names) {
        std::vector<std::string> args = {"xdotool", "windowactivate", "--sync", window, "key", "--delay", "80"};
        args.insert(args.end(), names.begin(), names.end());
        (void)run_text(args);
    }
    TempDir dir;
    std::optional<velloro::platform::Child> child;
};

}  // namespace

TEST_F(OnboardingFlow, OpensTheWebUiInTheBrowserAndRemembersTheOwnWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    start();
    // The page asks for the shell's state, and with it whether the official app is installed.
    ASSERT_TRUE(wait_until([&] { return ran({"launch-prefs", "get", "--json"}); }, 30s));
    EXPECT_FALSE(ran({"web", "--background"})) << "onboarding starts no Web service";
    const std::string window = visible_window();
    ASSERT_FALSE(window.empty());
    std::this_thread::sleep_for(1s);  // the page's first render

    // Focus order: language switch, then the cards (own window, official app, Web), copy link, remember.
    keys(window, {"Tab", "Tab", "Tab", "Tab", "Return"});
    ASSERT_TRUE(wait_until([&] { return !read_text(opened()).empty(); }, 30s)) << "the Web card opens the browser";
    std::string record;
    // The assignment inside the condition keeps the text that ended the wait, so the record is not
    // read again for parsing.
    ASSERT_TRUE(wait_until([&] { return !(record = read_text(data() / "web-service-ready.json")).empty(); }, 10s))
        << read_text(opened());
    const std::string login = json::parse(record).at("loginUrl");
    EXPECT_EQ(read_text(opened()), login);

    // Focus is still on the Web card. Two Tabs pass the copy link and reach "remember", which
    // space ticks; four steps back pass the copy link, Web and the official app and end on the own
    // window, which Return chooses.
    keys(window, {"Tab", "Tab", "space", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "Return"});
    ASSERT_TRUE(wait_until([&] {
        return ran({"launch-prefs", "set", "--surface", "native-shell", "--onboarding-completed", "true"});
    }, 20s));
    // The stand-in logs its call before it stores the preferences.
    std::string stored;
    ASSERT_TRUE(wait_until([&] { return !(stored = read_text(data() / "launch-prefs.json")).empty(); }, 10s));
    const auto prefs = json::parse(stored);
    EXPECT_EQ(prefs["surface"], "native-shell");
    EXPECT_EQ(prefs["onboardingCompleted"], true);
}

TEST_F(OnboardingFlow, TheLoadingPageShowsAFailureAndOffersRetryAndTheConsole) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    start({}, "web.exit=1\nweb.stderr=velloro: the Web service cannot start\\n\n");
    ASSERT_TRUE(wait_until([&] { return ran({"web", "--background"}); }, 30s));
    const std::string window = visible_window();
    ASSERT_FALSE(window.empty());
    // The buttons can take the focus only once the page has polled the error state: language switch, Retry,
    // Console.
    ASSERT_TRUE(wait_until([&] {
        // Keys sent too early have no useful effect, so the whole sequence is repeated, with 1.5 s
        // for each attempt to show up in the log.
        keys(window, {"Tab", "Tab", "Tab", "Return"});
        return wait_until([&] { return ran({"console"}); }, 1500ms);
    }, 20s));
    // Counted only now because the log already holds the failed start and whatever the attempts
    // above caused; only a further run proves that Retry worked.
    const auto web_runs = runs_of({"web", "--background"});
    // Focus rests on Console, so one step back is Retry.
    keys(window, {"shift+Tab", "Return"});
    EXPECT_TRUE(wait_until([&] { return runs_of({"web", "--background"}) > web_runs; }, 20s)) << "Retry starts the Web service again";
}
