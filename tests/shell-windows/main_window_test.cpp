// Window main against the stand-in launcher and Web service: preview windows and their limit, and the
// recovery from killed web-content processes.
#include "shell_window.hpp"

using namespace shell_window;

namespace {

constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) VelloroShell/0.49.1";

std::size_t count_lines(const std::string& text, std::string_view line) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

// The web-content processes that WebKit started for the program.
std::vector<pid_t> web_processes(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_text(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const auto comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && comm.starts_with("WebKitWebProces") && state != "Z") out.push_back(std::stoi(name));
    }
    return out;
}

class MainWindow : public ShellWindow {};

}  // namespace

TEST_F(MainWindow, OpensMediaInPreviewWindowsUpToTheLimit) {
    // The test page asks for thirteen images in new windows, one past the limit.
    nlohmann::json after = nlohmann::json::array();
    for (int i = 0; i < 13; ++i) after.push_back({"open", "/media/sample.png"});
    start("", {"--route", "/?test=commands&label=previews&after=" + percent_encoded(after.dump())});

    ASSERT_TRUE(wait_until([&] { return requests_of("/media/sample.png") >= 12; }, page_limit)) << errors();
    ASSERT_TRUE(wait_until(
        [&] { return count_lines(errors(), "Velloro: refused to open another preview window (limit 12 reached)") == 1; },
        page_limit))
        << errors();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(requests_of("/media/sample.png"), 12u);
    for (const auto& r : read_json_lines(web_log()))
        if (r.value("url", "").starts_with("/media/")) {
            EXPECT_EQ(r["userAgent"], user_agent);
        }
}

TEST_F(MainWindow, PreviewsRunNoScriptAndGetNoBridge) {
    nlohmann::json after = nlohmann::json::array({nlohmann::json::array({"open", "/media/probe.svg"})});
    start("", {"--route", "/?test=commands&label=probe&after=" + percent_encoded(after.dump())});
    ASSERT_TRUE(wait_until([&] { return requests_of("/media/probe.svg") == 1; }, page_limit)) << errors();
    std::this_thread::sleep_for(1500ms);
    bool loaded_with_bridge = false;
    for (const auto& r : reports()) {
        EXPECT_NE(r.value("event", ""), "script-ran") << r.dump();
        if (r.value("event", "") == "loaded") loaded_with_bridge = r.value("invoke", "") == "function";
    }
    EXPECT_TRUE(loaded_with_bridge) << "the main page has the bridge";
}

TEST_F(MainWindow, RecoversFromKilledWebContentProcessesAndGivesUpAfterTheLimit) {
    // The test page reports each time it has loaded, so the window is known to show the Web UI.
    start("", {"--route", "/?test=commands&label=crash"});
    const auto loads = [&] {
        std::size_t n = 0;
        for (const auto& r : reports()) n += r.value("event", "") == "loaded";
        return n;
    };
    const std::string reload = "Velloro: WKWebView WebContent process terminated; reloading active page";
    for (std::size_t kill = 1; kill <= 4; ++kill) {
        ASSERT_TRUE(wait_until([&] { return loads() >= kill; }, page_limit)) << errors();
        std::vector<pid_t> targets;
        ASSERT_TRUE(wait_until([&] { return !(targets = web_processes(shell->id())).empty(); }, page_limit)) << kill;
        for (pid_t pid : targets) ::kill(pid, SIGKILL);
        if (kill <= 3) {
            ASSERT_TRUE(wait_until([&] { return count_lines(errors(), reload) == kill; }, page_limit)) << errors();
        }
    }
    ASSERT_TRUE(wait_until(
        [&] {
            return count_lines(errors(),
                               "Velloro: WKWebView WebContent process terminated repeatedly; stopping auto-reload") == 1;
        },
        page_limit))
        << errors();
    EXPECT_EQ(count_lines(errors(), reload), 3u);
    EXPECT_EQ(loads(), 4u) << "the fourth termination leaves the Web UI for the loading page";
}

TEST_F(MainWindow, OnceRecoveryHasGivenUpTheErrorPageStillComesBack) {
    start("", {"--route", "/?test=commands&label=crash"});
    const std::string gave_up = "Velloro: WKWebView WebContent process terminated repeatedly; stopping auto-reload";
    const std::string error_page = "Velloro: WKWebView WebContent process terminated; reloading loading page";
    std::vector<pid_t> killed;
    auto kill_content = [&] {
        std::vector<pid_t> targets;
        const bool found = wait_until([&] {
            targets = web_processes(shell->id());
            std::erase_if(targets, [&](pid_t p) { return std::find(killed.begin(), killed.end(), p) != killed.end(); });
            return !targets.empty();
        }, page_limit);
        for (pid_t pid : targets) ::kill(pid, SIGKILL);
        killed.insert(killed.end(), targets.begin(), targets.end());
        return found;
    };
    const auto loads = [&] {
        std::size_t n = 0;
        for (const auto& r : reports()) n += r.value("event", "") == "loaded";
        return n;
    };
    // A content process killed while it still starts up takes the engine down with it: each kill waits
    // for its page to be up.
    for (std::size_t kill = 1; kill <= 4; ++kill) {
        ASSERT_TRUE(wait_until([&] { return loads() >= kill; }, page_limit)) << errors();
        ASSERT_TRUE(kill_content()) << kill << errors();
    }
    ASSERT_TRUE(wait_until([&] { return count_lines(errors(), gave_up) == 1; }, page_limit)) << errors();
    // The error page is up in a new content process; killing that one brings it back again, uncounted.
    for (std::size_t again = 1; again <= 2; ++again) {
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(kill_content()) << "no content process for the error page; " << errors();
        ASSERT_TRUE(wait_until([&] { return count_lines(errors(), error_page) == again; }, page_limit)) << errors();
    }
    EXPECT_TRUE(wait_until([&] {
        auto live = web_processes(shell->id());
        std::erase_if(live, [&](pid_t p) { return std::find(killed.begin(), killed.end(), p) != killed.end(); });
        return !live.empty();
    }, page_limit)) << "the error page has a content process to answer its Retry";
    EXPECT_EQ(count_lines(errors(), gave_up), 1u);
}

TEST_F(MainWindow, TheTopBarMovesTheWindowOnADragAndMaximisesItOnADoubleClick) {
    start("", {"--onboarding"});
    auto tool = [](std::vector<std::string> argv) {
        velloro::platform::Command c("timeout");
        c.arg("10").args(argv).stderr_mode(velloro::platform::Stdio::Null);
        auto out = c.output();
        return out && out->status.success() ? out->stdout_bytes : std::string();
    };
    std::string window;
    ASSERT_TRUE(wait_until([&] {
        window = tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell->id())});
        window = window.substr(0, window.find('\n'));
        return !window.empty();
    }, page_limit)) << errors();
    struct Frame { int x = 0, y = 0, width = 0, height = 0; };
    auto frame = [&] {
        Frame f;
        std::istringstream in(tool({"xdotool", "getwindowgeometry", "--shell", window}));
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const int value = std::atoi(line.c_str() + eq + 1);
            const auto key = line.substr(0, eq);
            if (key == "X") f.x = value;
            else if (key == "Y") f.y = value;
            else if (key == "WIDTH") f.width = value;
            else if (key == "HEIGHT") f.height = value;
        }
        return f;
    };
    std::this_thread::sleep_for(1500ms);  // the page's first render
    const Frame before = frame();
    ASSERT_GT(before.width, 0);
    // A spot of the top bar away from its controls, relative to the window (xdotool's own frame
    // arithmetic is off by the decorations under a reparenting window manager): below the menu bar
    // (about 25 pixels here), inside the page's drag region (its top 36 pixels).
    const std::string x = std::to_string(before.width / 2), y = "42";
    (void)tool({"xdotool", "mousemove", "--window", window, x, y, "sleep", "0.2", "mousedown", "1", "sleep", "0.2",
                "mousemove_relative", "20", "15", "sleep", "0.2", "mousemove_relative", "20", "15", "sleep", "0.3",
                "mouseup", "1"});
    Frame moved;
    EXPECT_TRUE(wait_until([&] {
        moved = frame();
        return moved.x != before.x || moved.y != before.y;
    }, 10s)) << "a drag on the top bar moves the window";

    (void)tool({"xdotool", "mousemove", "--window", window, x, y, "sleep", "0.3", "click", "--repeat", "2", "--delay",
                "80", "1"});
    EXPECT_TRUE(wait_until([&] { return frame().width > moved.width + 100; }, 10s)) << "a double click maximises";
}

TEST_F(MainWindow, APreviewRunsInAWebProcessOfItsOwnWhoseEndTheMainWindowIgnores) {
    const nlohmann::json calls = nlohmann::json::array({nlohmann::json::array({"__wait", {{"ms", 2000}}})});
    const nlohmann::json after = nlohmann::json::array({nlohmann::json::array({"open", "/media/sample.png"})});
    start("", {"--route", "/?test=commands&label=own&calls=" + percent_encoded(calls.dump()) +
                          "&after=" + percent_encoded(after.dump())});
    auto loads = [&] {
        std::size_t n = 0;
        for (const auto& r : reports()) n += r.value("event", "") == "loaded";
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return loads() == 1; }, page_limit)) << errors();
    std::vector<pid_t> main_processes;
    ASSERT_TRUE(wait_until([&] { return !(main_processes = web_processes(shell->id())).empty(); }, page_limit));
    // The preview opens two seconds later, in a process that is not the main page's.
    std::vector<pid_t> preview;
    ASSERT_TRUE(wait_until([&] {
        preview = web_processes(shell->id());
        std::erase_if(preview, [&](pid_t p) { return std::find(main_processes.begin(), main_processes.end(), p) != main_processes.end(); });
        return requests_of("/media/sample.png") == 1 && !preview.empty();
    }, page_limit)) << "the preview shares the main page's web process; " << errors();
    for (pid_t pid : preview) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(errors().find("WebContent process terminated"), std::string::npos) << errors();
    for (pid_t pid : main_processes) EXPECT_EQ(::kill(pid, 0), 0) << "the main page's process lives on";
    EXPECT_EQ(loads(), 1u) << "the main page was not reloaded";
}

// A page's own navigations of the main window, which WebKit does not name a frame for: a form posted
// with form.submit() to another port, a host that does not resolve, a blank page. The first two never
// leave the program and go to the browser instead; the blank page gives way to the Web UI again.
TEST_F(MainWindow, APagesOwnNavigationsAreDecidedBeforeTheyLeaveAndTheWebUiComesBack) {
    const std::string unresolvable = "https://velloro-test.invalid/";
    const nlohmann::json after = nlohmann::json::array({
        nlohmann::json::array({"post", "other:/posted"}), nlohmann::json::array({"wait", "1500"}),
        nlohmann::json::array({"go", unresolvable}), nlohmann::json::array({"wait", "1500"}),
        nlohmann::json::array({"go", "about:blank"})});
    start("", {"--route", "/?test=commands&label=nav&after=" + percent_encoded(after.dump())});
    const auto opened = [&] { return read_text(dir.path() / "browser.log"); };
    // The page lived on through both refusals to make the last step, whose blank page the Web UI replaced.
    ASSERT_TRUE(wait_until([&] { return requests_of("/?token=[redacted]") == 1; }, page_limit))
        << "the Web UI did not come back; opened: " << opened() << errors();
    EXPECT_EQ(requests_of("/posted"), 0u) << "the form's post reached the other port";
    const auto posted = [&] {
        std::size_t n = 0;
        std::istringstream lines(opened());
        for (std::string line; std::getline(lines, line);)
            n += line.starts_with("http://127.0.0.1:") && line.ends_with("/posted");
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return posted() == 1 && opened().find(unresolvable + "\n") != std::string::npos; }, 20s))
        << opened() << errors();
    EXPECT_EQ(opened().find("about:"), std::string::npos) << opened();
}
