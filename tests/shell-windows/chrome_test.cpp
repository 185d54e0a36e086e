// Window "main" as a desktop window, against the stand-in launcher and Web service: zoom and theme
// from the Web UI, the zoom file and the frame across restarts, the hidden state as the page sees it
// through hide, show, minimise, restore and a window over it, the menu bar's keys, and the page menu.
#include "shell_window.hpp"

#include <sys/inotify.h>
#include <X11/Xlib.h>

using namespace shell_window;
using velloro::testing::write_text;
using nlohmann::json;

namespace {

// Tests drive the shell two ways: a list of calls put into the route, which the page runs by
// itself, or poll=1, where call() and queue() hand commands over one at a time. Results come back
// as reports from the page, and as the files the shell keeps under data().
class Chrome : public ShellWindow {
protected:
    // Keeps the order of the reports, so an index here is the position of a command in the list
    // that was run. A "__wait" step leaves no answer and is not counted.
    std::vector<json> answers() const {
        std::vector<json> out;
        for (const auto& r : reports())
            if (r.contains("command")) out.push_back(r);
        return out;
    }
    // Each value is dumped as JSON text, so a boolean compares as true but a string keeps its
    // quotes, as in "\"session.new\"". The key has to be in each report of that event, because the
    // const operator[] of nlohmann has no fallback.
    std::vector<std::string> events_of(std::string_view event, std::string_view key) const {
        std::vector<std::string> out;
        for (const auto& r : reports_of(event)) out.push_back(r[std::string(key)].dump());
        return out;
    }
    // Empty when the file is absent or has no text yet, which lets callers poll it before the
    // first write. Parsing runs with exceptions off, so bad text gives a discarded value instead
    // of throwing.
    std::optional<json> window_state() const {
        const auto text = read_text(data() / "main-window-state.json");
        if (text.empty()) return std::nullopt;
        return json::parse(text, nullptr, false);
    }
    // The query is appended as it stands; a value with JSON in it has to be percent-encoded by the
    // caller.
    std::string web_route(const std::string& query) const { return "/?test=commands&" + query; }
};

// Counts the files renamed into place in a directory.
class Renames {
public:
    // The watch starts here, so renames made earlier are not counted. IN_MOVED_TO reports only
    // names that arrive by a rename, not files written in place, and the non-blocking descriptor
    // lets of() return when nothing is queued.
    explicit Renames(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(fd_.get(), dir.c_str(), IN_MOVED_TO), 0);
    }
    // The running total since construction. Events for other names are consumed and dropped, and
    // one counter serves all calls, so ask one object about one name only.
    std::size_t of(std::string_view name) {
        // The buffer is read through inotify_event pointers, so it needs that type's alignment.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;)
            for (char* p = buffer; p < buffer + n;) {
                // Records vary in size: a fixed header, then len bytes of name padded with NULs.
                // The view over e->name stops at the first NUL, and the step to the next record
                // has to include the padding.
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len && std::string_view(e->name) == name) ++count_;
                p += sizeof(inotify_event) + e->len;
            }
        return count_;
    }

private:
    velloro::platform::UniqueFd fd_;
    std::size_t count_ = 0;
};

}  // namespace

// The first start runs the whole list in one page, so revisions build up from call to call; the
// second start shows which part of that state is kept on disk.
TEST_F(Chrome, ZoomAndThemeAnswerTheWebUiAndTheZoomFileOutlivesARestart) {
    // A link in the file's place is neither read nor written through.
    fs::create_directories(data());
    // The target says 150 while the first answer must be 100, which shows the link was not
    // followed for reading. It has no final newline, unlike the file the shell writes, so writing
    // through the link would show as well.
    write_text(dir.path() / "elsewhere.json", R"({"percent":150})");
    fs::create_symlink(dir.path() / "elsewhere.json", data() / "desktop-shell-zoom-v1.json");
    const json calls = json::array({
        {"window_zoom_get", json::object()},
        {"__probe", json::object()},
        {"window_zoom_set", {{"percent", 125}}},
        {"window_zoom_step", {{"delta", 1}}},
        {"__probe", json::object()},
        {"window_zoom_set", {{"percent", 150}}},
        {"window_zoom_step", {{"delta", 2}}},
        {"window_zoom_set", {{"percent", 105}}},
        {"window_zoom_step", {{"delta", "1"}}},
        {"window_set_theme", {{"theme", "Dark"}}},
        {"window_set_theme", {{"theme", 1}}},
        {"window_set_theme", {{"theme", "dark"}}},
        {"__wait", {{"ms", 500}}},
        {"__probe", json::object()},
    });
    start("", {"--route", web_route("calls=" + percent_encoded(calls.dump()))});
    nth_report("done", 1);
    const auto a = answers();
    // Fourteen calls, less the one "__wait", give thirteen answers; the indexes below rely on
    // that.
    ASSERT_EQ(a.size(), 13u) << json(a).dump();
    const std::string ladder = "[50,67,75,80,90,100,110,125,150,175,200]";
    // The revision counts changes of level: 125 makes it 1, the step up the ladder to 150 makes it
    // 2, and setting 150 again leaves it at 2.
    auto state = [&](int percent, int revision) {
        return json::parse(R"({"percent":)" + std::to_string(percent) + R"(,"ladder":)" + ladder + R"(,"revision":)" +
                           std::to_string(revision) + "}");
    };
    EXPECT_EQ(a[0]["value"], state(100, 0));
    EXPECT_EQ(a[2]["value"], state(125, 1));
    EXPECT_EQ(a[3]["value"], state(150, 2));
    // Going from 100 to 150 percent leaves about 1/1.5 = 0.67 of the width in CSS pixels, just
    // under the 0.7 bound.
    EXPECT_LT(a[4]["value"]["innerWidth"].get<double>(), a[1]["value"]["innerWidth"].get<double>() * 0.7)
        << "the webview zooms";
    EXPECT_EQ(a[5]["value"], state(150, 2)) << "an unchanged level keeps its revision";
    // The number 2 decodes as an i8 and is refused as a direction, while the string "1" below
    // already fails when the arguments are decoded. The two theme errors differ in the same way.
    EXPECT_EQ(a[6]["error"], "Invalid zoom step direction: 2");
    EXPECT_EQ(a[7]["error"], "Unsupported zoom percent: 105");
    EXPECT_EQ(a[8]["error"], "invalid args `delta` for command `window_zoom_step`: invalid type: \"1\", expected i8");
    EXPECT_EQ(a[9]["error"], "Unsupported window theme: Dark");
    EXPECT_EQ(a[10]["error"], "invalid args `theme` for command `window_set_theme`: invalid type: 1, expected a string");
    EXPECT_TRUE(a[11]["ok"].get<bool>());
    EXPECT_EQ(a[1]["value"]["dark"], false);
    EXPECT_EQ(a[12]["value"]["dark"], true) << "the page follows the dark theme";

    // The answers do not wait for the file, so it is polled. A regular file has then replaced the
    // link, and the link's target is untouched.
    EXPECT_TRUE(wait_until([&] { return read_text(data() / "desktop-shell-zoom-v1.json") == "{\"percent\":150}\n"; }, 10s));
    EXPECT_FALSE(fs::is_symlink(data() / "desktop-shell-zoom-v1.json"));
    EXPECT_EQ(read_text(dir.path() / "elsewhere.json"), R"({"percent":150})");

    EXPECT_EQ(stop(), 0);
    start("", {"--route", web_route("calls=" + percent_encoded(R"([["window_zoom_get",{}]])"))});
    // Reports carry on across restarts, so this run's answer is the second one. The level comes
    // back from the file, but the revision starts again at 0.
    EXPECT_EQ(nth_report("window_zoom_get", 2)["value"], state(150, 0)) << errors();
}

TEST_F(Chrome, ARestartRestoresTheFrameAndABurstOfMovesWritesItOnce) {
    start("", {"--route", web_route("poll=1")});
    nth_report("loaded", 1);
    const std::string id = window_id();
    ASSERT_TRUE(run_tool({"xdotool", "windowsize", "--sync", id, "900", "700"}));
    // The write caused by the resize has to land before the watch below begins, or it would be
    // counted with the burst.
    ASSERT_TRUE(wait_until([&] { auto s = window_state(); return s && (*s)["width"] == 900 && (*s)["height"] == 700; }, 10s))
        << read_text(data() / "main-window-state.json");

    Renames renames(data());
    // The last step asks for 290,155. The 40 ms pauses keep the moves close enough together to
    // count as one burst.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(run_tool({"xdotool", "windowmove", id, std::to_string(100 + 10 * i), std::to_string(60 + 5 * i)}));
        std::this_thread::sleep_for(40ms);
    }
    const auto moved = geometry(id);
    ASSERT_TRUE(wait_until([&] { return renames.of("main-window-state.json") >= 1; }, 10s));
    // Time for a surplus second write to show up before the exact count is checked.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(renames.of("main-window-state.json"), 1u) << "one write for the whole burst";
    const std::string written = read_text(data() / "main-window-state.json");
    const json frame = json::parse(written);
    // Compared as text because parsed JSON ignores key order. The x and y come from the file
    // itself, so this line checks the layout and the size, not the position.
    EXPECT_EQ(written, R"({"x":)" + frame["x"].dump() + R"(,"y":)" + frame["y"].dump() +
                           R"(,"width":900,"height":700,"maximized":false,"fullscreen":false})");

    // Maximised: the flag is recorded with the normal frame kept.
    EXPECT_EQ(call("window_toggle_maximize")["value"], true);
    ASSERT_TRUE(wait_until([&] { auto s = window_state(); return s && (*s)["maximized"] == true; }, 10s));
    json expected = frame;
    expected["maximized"] = true;
    EXPECT_EQ(*window_state(), expected);

    EXPECT_EQ(stop(), 0);
    start("", {"--route", web_route("poll=1")});
    nth_report("loaded", 2);
    // The new process starts maximised; toggling then has to bring back the normal frame, which
    // was kept in the file beside the flag.
    EXPECT_EQ(call("window_chrome_state")["value"], json({{"maximized", true}, {"fullscreen", false}}));
    EXPECT_EQ(call("window_toggle_maximize")["value"], false);
    const std::string again = window_id();
    EXPECT_TRUE(wait_until([&] { return geometry(again) == moved; }, 10s))
        << "restored to the frame before the restart, not maximised over it";
    EXPECT_TRUE(wait_until([&] { return window_state() == frame; }, 10s)) << read_text(data() / "main-window-state.json");
}

TEST_F(Chrome, AFrameOffEveryMonitorIsNotRestored) {
    fs::create_directories(data());
    write_text(data() / "main-window-state.json",
               R"({"x":5000,"y":5000,"width":900,"height":700,"maximized":false,"fullscreen":false})");
    start("", {"--route", web_route("poll=1")});
    nth_report("loaded", 1);
    const auto g = geometry(window_id());
    EXPECT_LT(g[0], 60) << "at the monitor's top-left corner";
    EXPECT_LT(g[1], 60);
    EXPECT_EQ(g[2], 900) << "with the saved size";
    EXPECT_EQ(g[3], 700);
}

TEST_F(Chrome, ThePageSeesHideShowMinimiseRestoreAndAWindowOverIt) {
    start("", {"--route", web_route("poll=1")});
    nth_report("loaded", 1);
    const std::string id = window_id();
    const json first = call("window_visibility_get")["value"];
    ASSERT_EQ(first["hidden"], false) << first;
    // Taken as a base because the first show may already have moved the revision. Each change
    // between hidden and visible below adds exactly one.
    const std::uint64_t base = first["revision"];
    auto expect_state = [&](bool hidden, std::uint64_t revision, const char* after) {
        EXPECT_EQ(call("window_visibility_get")["value"], json({{"hidden", hidden}, {"revision", revision}})) << after;
    };
    auto hidden_events = [&] { return events_of("hidden", "hidden"); };
    // Compares the whole history of events, not just the latest, so a repeated or stray event
    // makes this wait or the next one fail.
    auto wait_events = [&](std::vector<std::string> expected) {
        EXPECT_TRUE(wait_until([&] { return hidden_events() == expected; }, page_limit))
            << json(hidden_events()).dump() << "\n" << errors();
    };

    ASSERT_TRUE(run_tool({"xdotool", "windowminimize", "--sync", id}));
    wait_events({"true"});
    expect_state(true, base + 1, "minimised");
    ASSERT_TRUE(run_tool({"xdotool", "windowactivate", "--sync", id}));
    wait_events({"true", "false"});
    expect_state(false, base + 2, "restored");

    // Closing hides window "main"; a later start shows it again.
    queue(json::array({{"window_close", json::object()}}));
    wait_events({"true", "false", "true"});
    expect_state(true, base + 3, "closed");
    // A second launch without arguments, which has to exit with 0 by itself while the first
    // process shows its window again.
    auto later = program({}).stdout_mode(velloro::platform::Stdio::Null).output();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status.code(), 0);
    wait_events({"true", "false", "true", "false"});
    expect_state(false, base + 4, "shown again");

    // A window of another client over the whole screen, which takes no focus.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    XSetWindowAttributes attributes{};
    // The window manager leaves an override-redirect window alone: it gets no frame and no focus,
    // so only the covering can change the page's state.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
    const ::Window cover = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 4000, 4000, 0, CopyFromParent,
                                         InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, cover);
    // Xlib buffers requests, and nothing below would send them while the test waits. The destroy
    // needs no flush, since XCloseDisplay sends what is pending.
    XFlush(display);
    wait_events({"true", "false", "true", "false", "true"});
    expect_state(true, base + 5, "covered");
    XDestroyWindow(display, cover);
    XCloseDisplay(display);
    wait_events({"true", "false", "true", "false", "true", "false"});
    expect_state(false, base + 6, "uncovered");
}

TEST_F(Chrome, KeyEquivalentsReachThePageAsMenuCommandsButNotWhileAShortcutIsRecorded) {
    start("", {"--route", web_route("poll=1&keys=1")});
    nth_report("loaded", 1);
    auto menu_commands = [&] { return events_of("menu-command", "command"); };
    auto key_presses = [&](const std::string& key) {
        std::size_t n = 0;
        for (const auto& r : reports_of("keydown")) n += r["key"] == key && r["ctrl"] == true;
        return n;
    };
    // Zoom keys are absent from the menu commands the page reports, so the saved file is what
    // shows that one was handled.
    auto zoom_file_is = [&](int percent) {
        return wait_until([&] { return read_text(data() / "desktop-shell-zoom-v1.json") ==
                                       "{\"percent\":" + std::to_string(percent) + "}\n"; }, page_limit);
    };
    type({"ctrl+n", "ctrl+comma", "ctrl+equal"});
    EXPECT_TRUE(zoom_file_is(110)) << errors();
    type({"ctrl+minus"});
    EXPECT_TRUE(zoom_file_is(100)) << errors();
    EXPECT_EQ(menu_commands(), (std::vector<std::string>{"\"session.new\"", "\"settings.open\""}));
    EXPECT_EQ(key_presses("n"), 0u) << "the menu takes the key before the page";

    EXPECT_TRUE(call("shortcut_recording_set", {{"active", true}})["ok"].get<bool>());
    type({"ctrl+n", "ctrl+equal"});
    EXPECT_TRUE(wait_until([&] { return key_presses("n") == 1 && key_presses("=") == 1; }, page_limit))
        << json(reports_of("keydown")).dump();
    EXPECT_EQ(menu_commands().size(), 2u);
    // Ctrl+= to 110 and Ctrl+- back to 100 made revision 2; a step taken during the recording
    // would have made it 3.
    EXPECT_EQ(call("window_zoom_get")["value"]["revision"], 2) << "no zoom step while recording";

    EXPECT_TRUE(call("shortcut_recording_set", {{"active", false}})["ok"].get<bool>());
    type({"ctrl+n"});
    EXPECT_TRUE(wait_until([&] { return menu_commands().size() == 3; }, page_limit));
    EXPECT_EQ(key_presses("n"), 1u);
}

TEST_F(Chrome, ThePageMenuReloadsThePageAndTheNewPageHasTheKeysBack) {
    start("", {"--route", web_route("poll=1&keys=1")});
    nth_report("loaded", 1);
    // Recording is left on deliberately: only the reload can give Ctrl+N back to the menu.
    EXPECT_TRUE(call("shortcut_recording_set", {{"active", true}})["ok"].get<bool>());
    const std::string id = window_id();
    ASSERT_TRUE(run_tool({"xdotool", "windowactivate", "--sync", id}));
    ASSERT_TRUE(run_tool({"xdotool", "mousemove", "--window", id, "500", "450", "click", "3"}));
    // The popup has to be up before keys are sent, or Down and Return would go to the page. They
    // choose the menu's first entry.
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(run_tool({"xdotool", "key", "Down", "Return"}));
    nth_report("loaded", 2);
    // A new page load ends the recording: Ctrl+N is the menu's again.
    type({"ctrl+n"});
    EXPECT_EQ(nth_report("menu-command", 1)["command"], "session.new");
}
