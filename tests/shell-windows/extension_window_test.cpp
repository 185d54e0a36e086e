// velloro-shell --extension-window with its caller (the stand-in that serves the page and speaks the
// protocol): where the window opens and what it saves after moves, click-through measured with a window
// of another client beneath it, the hit regions, dragging from the page, and the navigations and new
// windows its page may not make.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "private_bus.hpp"
#include "program.hpp"

using namespace shell_program;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Xvfb's screen is 1600 x 1000: a 320 x 240 window opens 24 px from the right and 64 px from the bottom.
constexpr int corner_x = 1600 - 320 - 24, corner_y = 1000 - 240 - 64;

// Standard output of a helper program, or nothing if it could not start or exited with a failure.
// The timeout command ends a helper that hangs after 10 seconds, which then counts as a failure
// too.
std::optional<std::string> tool(const std::vector<std::string>& argv) {
    velloro::platform::Command c("timeout");
    c.arg("10").args(argv).stderr_mode(velloro::platform::Stdio::Null);
    auto out = c.output();
    if (!out || !out->status.success()) return std::nullopt;
    return out->stdout_bytes;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Reads the KEY=value lines of xdotool, so "X=300" sets x to 300. Other keys are skipped, and a
// key that does not appear leaves its field at 0.
std::optional<Geometry> geometry(const std::string& window) {
    auto out = tool({"xdotool", "getwindowgeometry", "--shell", window});
    if (!out) return std::nullopt;
    Geometry g;
    std::istringstream in(*out);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int v = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = v;
        else if (key == "Y") g.y = v;
        else if (key == "WIDTH") g.width = v;
        else if (key == "HEIGHT") g.height = v;
    }
    return g;
}

// The caller stand-in with its shell.
class Caller {
public:
    Caller(const fs::path& dir, const fs::path& position, std::vector<std::pair<std::string, std::string>> env = {})
        : log_(dir / ("caller-" + std::to_string(++count_) + ".log")) {
        velloro::platform::Command c("node");
        c.args({VELLORO_EXTENSION_CALLER, executable(), "--position", position.string()})
            .env("STANDIN_EXTENSION_LOG", log_.string())
            .env("HOME", dir.string())
            .stdin_mode(velloro::platform::Stdio::Piped)
            .stdout_mode(velloro::platform::Stdio::Piped);
        // Applied after the settings above, so a test can override them.
        for (const auto& [k, v] : env) c.env(k, v);
        auto child = c.spawn();
        if (!child) return;
        child_.emplace(std::move(*child));
        if (auto line = next_line(15s); line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
        if (auto line = next_line(15s); line.rfind("shell ", 0) == 0) shell_pid_ = line.substr(6);
        // "ready" alone is not enough: the page reports its load through the log, and calls or
        // clicks made before that could be lost.
        ready_ = next_line(60s) == "ready" && wait_until([&] { return !events("loaded").empty(); }, 30s);
    }
    ~Caller() {
        // finish() empties child_ once the exit status has arrived, so there is nothing left to
        // kill. Otherwise the shell is killed by its own pid as well, since killing node does not
        // end a process it started.
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
        if (!shell_pid_.empty()) ::kill(std::stoi(shell_pid_), SIGKILL);
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // "ready" came and the page has loaded.
    bool ready() const { return ready_; }

    // The shell's window, once it is on screen.
    std::string window() {
        // Looked up once and kept; later calls give the same id even if the window has moved or
        // gone. The result is an empty string if no window shows up within 20 seconds.
        if (!window_.empty()) return window_;
        wait_until([&] {
            // With --all a window has to match both the pid and the title. That keeps two shells
            // running at once apart, as they share the title.
            auto out = tool({"xdotool", "search", "--all", "--onlyvisible", "--pid", shell_pid_, "--name", "^Velloro Extension$"});
            if (!out || out->empty()) return false;
            window_ = out->substr(0, out->find('\n'));
            return true;
        }, 20s);
        return window_;
    }
    std::size_t visible_windows() const {
        // Matches any title with at least one character, so a window opened by the page under
        // another name is counted too. One id comes per line; a search that fails counts as 0.
        auto out = tool({"xdotool", "search", "--all", "--onlyvisible", "--pid", shell_pid_, "--name", "."});
        return out ? static_cast<std::size_t>(std::count(out->begin(), out->end(), '\n')) : 0;
    }

    std::vector<json> events(std::string_view kind) const {
        std::vector<json> out;
        // The log is read again from the start on each call, so callers can poll this, and it
        // still works after finish().
        for (const auto& e : read_json_lines(log_))
            if (e.value("event", "") == kind) out.push_back(e);
        return out;
    }
    // Runs `expr` in the page and waits for its answer: {value} or {error}.
    json call(const std::string& expr) {
        // The same expression may be run more than once, so the answer is recognised by the number
        // of its answers growing, not by its presence. Calls are matched by text alone; two
        // identical ones must not overlap.
        const std::size_t before = answers(expr).size();
        EXPECT_TRUE(http_post(port_, "/calls", json::array({expr}).dump()));
        std::vector<json> found;
        EXPECT_TRUE(wait_until([&] { return (found = answers(expr)).size() > before; }, 20s)) << expr;
        return found.size() > before ? found.back() : json();
    }

    // Closes the shell's standard input; its exit status.
    std::optional<int> finish() {
        child_->stdin_pipe().reset();
        const std::string line = next_line(30s);
        // Without that line child_ stays set, so the destructor still cleans up both processes.
        if (line.rfind("exit ", 0) != 0) return std::nullopt;
        (void)child_->wait();
        child_.reset();
        return std::stoi(line.substr(5));
    }

private:
    std::vector<json> answers(const std::string& expr) const {
        std::vector<json> out;
        for (const auto& e : events("call"))
            if (e.value("expr", "") == expr) out.push_back(e);
        return out;
    }
    std::string next_line(std::chrono::milliseconds limit) {
        return velloro::testing::read_line_within(child_->stdout_pipe().get(), limit);
    }

    // Shared by all tests of the process, so log numbers never repeat within a run.
    static inline int count_ = 0;
    fs::path log_;
    std::optional<velloro::platform::Child> child_;
    int port_ = 0;
    std::string shell_pid_;
    std::string window_;
    bool ready_ = false;
};

// A window of another client beneath the extension window, reporting the presses it receives.
class ClickTarget {
public:
    // Returns once the helper has printed "ready", which it does when its window is mapped. Create
    // it before the Caller, so that the extension window opens above it.
    ClickTarget(int x, int y, int width, int height) {
        auto child = velloro::platform::Command(VELLORO_CLICK_TARGET)
                         .args({std::to_string(x), std::to_string(y), std::to_string(width), std::to_string(height)})
                         .stdout_mode(velloro::platform::Stdio::Piped)
                         .stderr_mode(velloro::platform::Stdio::Null)
                         .spawn();
        if (!child) return;
        child_.emplace(std::move(*child));
        ready_ = velloro::testing::read_line_within(child_->stdout_pipe().get(), 15s) == "ready";
    }
    ~ClickTarget() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
    }
    bool ready() const { return ready_; }
    // The presses that arrived so far.
    std::size_t presses() {
        const int fd = child_->stdout_pipe().get();
        pollfd p{fd, POLLIN, 0};
        // A zero timeout takes only what has already arrived, so this never waits for a click that
        // went elsewhere.
        while (::poll(&p, 1, 0) > 0) {
            const std::string line = velloro::testing::read_line_within(fd, 1s);
            // The total is kept across calls, so callers compare it with an earlier value. The
            // stop on an empty line matters when the helper has gone: poll keeps reporting a
            // closed pipe, and the loop would not end.
            if (line.rfind("press ", 0) == 0) ++presses_;
            else if (line.empty()) break;
        }
        return presses_;
    }

private:
    std::optional<velloro::platform::Child> child_;
    std::size_t presses_ = 0;
    bool ready_ = false;
};

class ExtensionWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no process is started without a
        // display.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    }
    fs::path pos() const { return dir.path() / "pos.json"; }
    TempDir dir;
};

// Clicks at (x, y) of the window; which of the two got it: "page", "beneath" or "none".
std::string click(Caller& caller, ClickTarget& target, const Geometry& at, int x, int y) {
    // Both counts are taken before the click, because earlier clicks remain in the log and in the
    // total.
    const std::size_t page = caller.events("mousedown").size(), beneath = target.presses();
    EXPECT_TRUE(tool({"xdotool", "mousemove", std::to_string(at.x + x), std::to_string(at.y + y)}));
    std::this_thread::sleep_for(300ms);  // several poll periods
    EXPECT_TRUE(tool({"xdotool", "click", "1"}));
    std::string who = "none";
    // Ends at the first receiver seen, or after 3 seconds with "none".
    wait_until([&] {
        if (caller.events("mousedown").size() > page) who = "page";
        else if (target.presses() > beneath) who = "beneath";
        return who != "none";
    }, 3s);
    // Gives a second receiver time to report, so a click delivered to both windows is told apart
    // from one delivered correctly.
    std::this_thread::sleep_for(200ms);
    if (who == "page" && target.presses() > beneath) who = "both";
    if (who == "beneath" && caller.events("mousedown").size() > page) who = "both";
    return who;
}

}  // namespace

TEST_F(ExtensionWindow, OpensAtTheCornerSavesItsMoveExactlyAndOpensThereAgain) {
    {
        // This inner scope ends the first shell before the file is examined, and the same position
        // file then serves the second one.
        Caller caller(dir.path(), pos());
        ASSERT_TRUE(caller.ready());
        const auto window = caller.window();
        auto at = geometry(window);
        ASSERT_TRUE(at);
        EXPECT_EQ(at->x, corner_x);
        EXPECT_EQ(at->y, corner_y);
        EXPECT_EQ(at->width, 320);
        EXPECT_EQ(at->height, 240);
        const auto loaded = caller.events("loaded");
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0]["api"], "object");
        EXPECT_EQ(loaded[0]["supported"], true);
        EXPECT_EQ(loaded[0]["frozen"], true);
        EXPECT_EQ(loaded[0]["enumerable"], false);
        const auto state = tool({"xprop", "-id", window, "_NET_WM_STATE"}).value_or("");
        for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_NE(state.find(s), std::string::npos) << state;
        EXPECT_NE(tool({"xdotool", "getactivewindow"}).value_or(""), window + "\n") << "showing it does not focus it";

        ASSERT_TRUE(tool({"xdotool", "windowmove", "--sync", window, "300", "200"}));
        ASSERT_TRUE(wait_until([&] { auto g = geometry(window); return g && g->x == 300 && g->y == 200; }, 5s));
        EXPECT_EQ(caller.finish(), 0);
    }
    EXPECT_EQ(read_text(pos()), R"({"x":300,"y":200})");
    std::vector<std::string> left;
    // Each caller writes its own log here, so those are left out; what remains has to be exactly
    // the position file and the webview's directory.
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("caller-", 0) != 0) left.push_back(e.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{"pos.json", "window-webview"})) << "no temporary file remains";
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "window-webview").c_str(), &st), 0);
    // Access for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Caller again(dir.path(), pos());
    ASSERT_TRUE(again.ready());
    auto at = geometry(again.window());
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 300);
    EXPECT_EQ(at->y, 200);
    EXPECT_EQ(again.finish(), 0);
    // The same bytes as before: a start without a move neither shifts the position nor rewrites it
    // in another form.
    EXPECT_EQ(read_text(pos()), R"({"x":300,"y":200})") << "written back unchanged when not moved";
}

TEST_F(ExtensionWindow, SavedPositionsThatDoNotServe) {
    // Each case puts something different where the position file belongs, and the window has to
    // open in the default corner every time. At 1500,900 a 320 x 240 window would reach x 1820 and
    // y 1140 on a 1600 x 1000 screen.
    const struct {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> after;  // the file's text at the end; nothing: it is not a regular file
    } cases[] = {
        // Off every monitor: the corner, and the position goes back as it was (other keys dropped).
        {"off screen", [](const fs::path& p) { write_text(p, R"({"x":1500,"y":900,"note":1})"); }, R"({"x":1500,"y":900})"},
        {"fractional", [](const fs::path& p) { write_text(p, R"({"x":10.5,"y":20})"); }, R"({"x":10.5,"y":20})"},
        {"huge", [](const fs::path& p) { write_text(p, R"({"x":10,"y":20})" + std::string(1 << 20, ' ')); }, std::nullopt},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt},
        {"link", [this](const fs::path& p) {
             write_text(dir.path() / "target.json", R"({"x":10,"y":20})");
             fs::create_symlink(dir.path() / "target.json", p);
         }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file per case, so that what one shell leaves behind is not read by the next.
        const auto file = dir.path() / (c.name + ".json");
        c.make(file);
        Caller caller(dir.path(), file);
        ASSERT_TRUE(caller.ready());
        auto at = geometry(caller.window());
        ASSERT_TRUE(at);
        EXPECT_EQ(at->x, corner_x);
        EXPECT_EQ(at->y, corner_y);
        EXPECT_EQ(caller.finish(), 0);
        // Cases without an expected text are not read back; opening a fifo for reading would block
        // with no writer.
        if (c.after) {
            EXPECT_EQ(read_text(file), *c.after);
        }
    }
    // The position in the link's target was neither used nor overwritten, and the link itself was
    // not replaced.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.json"));
    EXPECT_EQ(read_text(dir.path() / "target.json"), R"({"x":10,"y":20})");
}

TEST_F(ExtensionWindow, ClicksPassThroughOutsideTheHitRegions) {
    // Starts 100 px left of and above the extension window and spans 500 x 400, so it lies under
    // the whole 320 x 240 and a click let through at any point lands on it.
    ClickTarget beneath(corner_x - 100, corner_y - 100, 500, 400);
    ASSERT_TRUE(beneath.ready());
    Caller caller(dir.path(), pos());
    ASSERT_TRUE(caller.ready());
    auto at = geometry(caller.window());
    ASSERT_TRUE(at);

    EXPECT_EQ(click(caller, beneath, *at, 200, 150), "page") << "before any regions the window takes every click";
    // An empty list is not the same as no list: now no point of the window takes clicks. The whole
    // answer is compared, so an extra field such as an error would show.
    EXPECT_EQ(caller.call("window.velloroWindow.setHitRegions([])"), json({{"event", "call"}, {"expr", "window.velloroWindow.setHitRegions([])"}, {"value", true}}));
    EXPECT_EQ(click(caller, beneath, *at, 200, 150), "beneath");
    EXPECT_EQ(click(caller, beneath, *at, 10, 10), "beneath");

    const std::string one = "window.velloroWindow.setHitRegions([{x: 0, y: 0, width: 100, height: 50}])";
    EXPECT_EQ(caller.call(one)["value"], true);
    // The right and bottom edges are exclusive: with width 100 and height 50, x 99 is inside and x
    // 100 outside, and y 50 is already below the region.
    EXPECT_EQ(click(caller, beneath, *at, 99, 10), "page");
    EXPECT_EQ(click(caller, beneath, *at, 100, 10), "beneath");
    EXPECT_EQ(click(caller, beneath, *at, 50, 50), "beneath");

    // Refused lists leave the last one in force.
    const struct {
        std::string regions;
        std::string error;
    } refused[] = {
        {"Array.from({length: 17}, () => [0, 0, 10, 10])", "Invalid hit regions"},
        {"[{x: 0, y: 0, width: 640.5, height: 50}]", "Invalid hit regions"},
        {"[{x: -1, y: 0, width: 10, height: 50}]", "Invalid hit regions"},
        {"[{x: 0, y: 0, width: 10, height: 50, z: 1}]",
         "invalid args `regions` for command `extension_window_hit_regions`: unknown field `z`"},
    };
    for (const auto& r : refused) {
        const json answer = caller.call("window.velloroWindow.setHitRegions(" + r.regions + ")");
        // Only the beginning is compared, because a message may go on after the part that matters
        // here.
        EXPECT_EQ(answer.value("error", "").substr(0, r.error.size()), r.error) << answer.dump();
    }
    EXPECT_EQ(click(caller, beneath, *at, 99, 10), "page");
    EXPECT_EQ(click(caller, beneath, *at, 150, 10), "beneath");

    // A region may also be given as [x, y, width, height], and it may reach past the window. The
    // new list replaces the old one, so x 99, inside before, now falls through.
    EXPECT_EQ(caller.call("window.velloroWindow.setHitRegions([[100, 0, 640, 640]])")["value"], true);
    EXPECT_EQ(click(caller, beneath, *at, 150, 10), "page");
    EXPECT_EQ(click(caller, beneath, *at, 99, 10), "beneath");
    EXPECT_EQ(caller.finish(), 0);
}

TEST_F(ExtensionWindow, WithoutClickThroughTheWindowTakesEveryClick) {
    ClickTarget beneath(corner_x - 100, corner_y - 100, 500, 400);
    ASSERT_TRUE(beneath.ready());
    // The display is still X; this variable alone makes the shell report click-through as
    // unsupported.
    Caller caller(dir.path(), pos(), {{"XDG_SESSION_TYPE", "wayland"}});
    ASSERT_TRUE(caller.ready());
    auto at = geometry(caller.window());
    ASSERT_TRUE(at);
    EXPECT_EQ(caller.events("loaded").at(0)["supported"], false);
    // The page is told false rather than given an error, and the empty list has no effect: the
    // click after it still reaches the page.
    EXPECT_EQ(caller.call("window.velloroWindow.setHitRegions([])")["value"], false);
    EXPECT_EQ(click(caller, beneath, *at, 200, 150), "page");
    EXPECT_EQ(caller.finish(), 0);
}

TEST_F(ExtensionWindow, DraggingFromThePageMovesTheWindowAndTheMoveIsSaved) {
    Caller caller(dir.path(), pos());
    ASSERT_TRUE(caller.ready());
    const auto window = caller.window();
    auto start = geometry(window);
    ASSERT_TRUE(start);
    // Sets a flag in the page, so that the next press there starts a window drag.
    EXPECT_EQ(caller.call("window.dragOnPress = true")["value"], true);
    const int x = start->x + 50, y = start->y + 20;
    ASSERT_TRUE(tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(tool({"xdotool", "mousedown", "1"}));
    // The page has to have seen the press, and the drag needs a moment to begin, before the
    // pointer moves; earlier motion would not carry the window along.
    ASSERT_TRUE(wait_until([&] { return !caller.events("mousedown").empty(); }, 5s));
    std::this_thread::sleep_for(300ms);
    // Ten steps of 40 and 30 px take the pointer 400 px left and 300 px up. The check below asks
    // for more than 300 px to the left, which leaves some slack.
    for (int step = 1; step <= 10; ++step) {
        ASSERT_TRUE(tool({"xdotool", "mousemove", std::to_string(x - 40 * step), std::to_string(y - 30 * step)}));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(tool({"xdotool", "mouseup", "1"}));
    std::optional<Geometry> end;
    ASSERT_TRUE(wait_until([&] { end = geometry(window); return end && end->x < start->x - 300; }, 5s))
        << "the window did not follow the pointer";
    std::this_thread::sleep_for(300ms);
    // Read again after a pause, because the wait above may have ended while the window was still
    // moving, and the saved position has to equal the final one exactly.
    end = geometry(window);
    EXPECT_TRUE(caller.events("drag").empty()) << caller.events("drag").front().dump();
    EXPECT_EQ(caller.finish(), 0);
    EXPECT_EQ(read_text(pos()), "{\"x\":" + std::to_string(end->x) + ",\"y\":" + std::to_string(end->y) + "}");
}

TEST_F(ExtensionWindow, ThePageStaysWhereItStartedAndOpensNoWindows) {
    Caller caller(dir.path(), pos());
    ASSERT_TRUE(caller.ready());
    (void)caller.window();
    // Each navigation starts once its answer went out: a refused load stops the page's requests too.
    for (const char* go : {"location.href = '/other'", "location.search = '?x=1'"}) {
        // The 100 ms delay lets 'scheduled' get back before the navigation begins.
        EXPECT_EQ(caller.call("setTimeout(() => { " + std::string(go) + " }, 100); 'scheduled'")["value"], "scheduled");
        // Nothing signals a refused load, so the test allows well over the 100 ms delay and then
        // checks that no second "loaded" has come.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(caller.events("loaded").size(), 1u) << go << ": another path or query is never loaded";
    }
    // A change of fragment stays within the same document, so it is allowed and causes no new
    // load.
    EXPECT_EQ(caller.call("location.hash = 'part'; location.href")["value"],
              caller.events("loaded")[0]["href"].get<std::string>() + "#part");
    EXPECT_EQ(caller.call("window.open('/page') === null")["value"], true);
    // Covers the other way to a new window, a link with target=_blank, which gives the script no
    // return value; the result is checked by counting windows and loads afterwards.
    EXPECT_EQ(caller.call("document.body.insertAdjacentHTML('beforeend', \"<a id=n target=_blank href=/page>n</a>\"); "
                          "document.getElementById('n').click(); 'clicked'")["value"], "clicked");
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(caller.visible_windows(), 1u);
    EXPECT_EQ(caller.events("loaded").size(), 1u);
    EXPECT_EQ(caller.finish(), 0);
}

TEST_F(ExtensionWindow, TwoRunSideBySide) {
    write_text(dir.path() / "second.json", R"({"x":100,"y":100})");
    // Both shells share one HOME and differ only in their position files, so this also shows that
    // one instance does not hand over to the other or take its place.
    Caller first(dir.path(), pos());
    Caller second(dir.path(), dir.path() / "second.json");
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    auto a = geometry(first.window()), b = geometry(second.window());
    ASSERT_TRUE(a && b);
    EXPECT_NE(first.window(), second.window());
    EXPECT_EQ(a->x, corner_x);
    EXPECT_EQ(b->x, 100);
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
}
