// The sidebar browser of window "main", against the stand-in launcher and Web service, with a second
// loopback server of the test's own serving the pages of the panes: the panes load, step through their
// history and report to the page; the pane limit; their cookies across a restart and apart from the
// main page's; no bridge in a pane; new windows and refused navigations; refused arguments; concurrent
// creations of one tab; where a pane lies on the screen, also at GDK_SCALE=2; close-all on a new page.
#include "shell_window.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "http_server.hpp"

using namespace shell_window;
using velloro::testing::write_text;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// What every pane page does: tries the framework's invoke message as a page with the bridge would send
// it, then reports what it found of a bridge, and its cookies.
constexpr std::string_view probe_script = R"(<script>
(async () => {
  const replied = await new Promise((resolve) => {
    document.addEventListener('velloro-framework:reply', () => resolve(true));
    document.dispatchEvent(new CustomEvent('velloro-framework:invoke',
      { detail: JSON.stringify({ id: 1, command: 'window_visibility_get', args: '{}' }) }));
    setTimeout(() => resolve(false), 300);
  });
  const handlers = window.webkit && window.webkit.messageHandlers;
  await fetch('/report', { method: 'POST', body: JSON.stringify({
    page: location.pathname + location.search, invoke: typeof window.__velloroInvoke,
    shell: typeof window.__velloroShell, desktop: typeof window.__VELLORO_DESKTOP_SHELL__,
    handler: typeof (handlers && handlers.velloroInvoke), replied, cookie: document.cookie }) });
})();
</script>)";

// The bounding box that red_box measures, in screen pixels. x and y can be slightly negative,
// because red_box also looks a few pixels beyond the window's reported edges.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;  // from the window's corner as xdotool places it
};

// Drives the sidebar commands through the polling test page: ensure and call queue a command and
// wait for its answer, events reads what the main page heard, probes reads what the pane pages
// posted to the test's own server, and red_box looks at the screen itself. A test has to call
// start_polling first, since queued calls are answered only by a loaded page that polls.
class Sidebar : public ShellWindow {
protected:
    // When the base SetUp skips for want of a display it returns only from itself, so these routes
    // are still registered; the test body then does not run.
    void SetUp() override {
        ShellWindow::SetUp();
        // The title is the upper-case letter, so /a.html is titled "A", which the history test
        // expects in the title event. Each of these pages carries the probe script and so posts
        // one report each time the script runs to its end.
        for (const char* name : {"a", "b", "c"})
            panes.route(std::string("/") + name + ".html",
                        std::string("<!doctype html><title>") + char(std::toupper(name[0])) + "</title><p>" + name +
                            "</p>" + std::string(probe_script));
        // The zero margin lets the colour fill the pane up to its edges, so the red seen on the
        // screen has the pane's own size. The page has no probe script and adds nothing to what
        // probes counts.
        panes.route("/red.html", "<!doctype html><title>Red</title><body style=\"margin:0;background:#f00\"></body>");
        // The cookie is set before the probe script runs, so the same load already reports it.
        // max-age makes it a persistent cookie; a session cookie would not be kept for the restart
        // that the cookie test makes.
        panes.route("/set-cookie.html", "<!doctype html><title>Cookie</title><script>"
                                        "document.cookie = 'pane_cookie=kept; max-age=86400; path=/';</script>" +
                                            std::string(probe_script));
        // Sets no cookie itself, so one that it reports must have come from the panes' store.
        panes.route("/read.html", "<!doctype html><title>Read</title>" + std::string(probe_script));
        // Fetched by the main page, not by a pane: the request exists for its Cookie header, which
        // shows what the main page's store sends to this host.
        panes.route("/from-main", "", "text/plain");
    }

    std::string web_route(const std::string& query) const { return "/?test=commands&" + query; }
    // Starts the program on a page that polls for queued calls, and returns once that page has
    // loaded. The reports of an earlier start in the same test are still in the log, so the wait
    // is for one more "loaded" than before: the first start waits for report 1, a restart for
    // report 2.
    void start_polling(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"--route", web_route("poll=1")});
        start("", extra);
        nth_report("loaded", ++loads);
    }
    // Has no trailing slash. Callers add their own path, and the refused-arguments test cuts the
    // port out after the last colon.
    std::string web_origin() const { return "http://127.0.0.1:" + std::to_string(web_port(data(), page_limit)); }

    // All five keys are needed: leaving out "visible" is one of the refused cases further down.
    static json bounds(double x, double y, double width, double height, bool visible = true) {
        return {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"visible", visible}};
    }
    // Without a url the key is left out altogether, not sent as null. Returns the whole answer,
    // from which the tests pick "value" or "error".
    json ensure(const std::string& tab, const json& box, const std::optional<std::string>& url = std::nullopt) {
        json args = {{"tabId", tab}, {"bounds", box}};
        if (url) args["url"] = *url;
        return call("sidebar_browser_ensure", args);
    }

    // The sidebar events the page received, as their JSON text, in the order it received them.
    std::vector<std::string> events() const {
        // The log holds the reports in the order they were written, which need not be the order in
        // which the page received the events, so they are put in order by the page's own sequence
        // number.
        auto found = reports_of("sidebar");
        std::ranges::sort(found, {}, [](const json& r) { return r.value("seq", 0); });
        std::vector<std::string> out;
        for (const auto& r : found) out.push_back(r.value("raw", ""));
        return out;
    }
    // Compares the whole text, so an event with another key order, or with one key more or fewer,
    // does not count.
    std::size_t count_of(const std::string& event) const { return std::ranges::count(events(), event); }
    // Waits until the page has received `event` `n` times.
    void wait_event(const std::string& event, std::size_t n = 1) const {
        // Counts from the start of the log, not from this call: an event that came earlier
        // satisfies the wait at once. To wait for a repeat of the same text, pass the total
        // expected, as the history test does with 2 and 3. A timeout fails the test but does not
        // end it.
        EXPECT_TRUE(wait_until([&] { return count_of(event) >= n; }, page_limit))
            << event << " x" << n << "; events:\n" << json(events()).dump(1) << "\n" << errors();
    }
    // Builds the exact text of a state event. A missing title or loading leaves its key out, so a
    // start, a title change and a finish are three different texts.
    static std::string state(const std::string& tab, const std::string& url, std::optional<std::string> title,
                             std::optional<bool> loading, bool back, bool forward) {
        // The ordered type keeps the keys as inserted; plain json would sort them by name, and the
        // text comparison would fail. finished("t1", u, true, false) gives tabId, kind, url,
        // loading false, canGoBack true, canGoForward false, in that order.
        ordered_json e = {{"tabId", tab}, {"kind", "state"}, {"url", url}};
        if (title) e["title"] = *title;
        if (loading) e["loading"] = *loading;
        e["canGoBack"] = back;
        e["canGoForward"] = forward;
        return e.dump();
    }
    static std::string finished(const std::string& tab, const std::string& url, bool back, bool forward) {
        return state(tab, url, std::nullopt, false, back, forward);
    }

    // What the pane pages reported, once `n` reports are in.
    std::vector<json> probes(std::size_t n) {
        std::vector<json> out;
        // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
        // throwing out of the helper.
        for (const auto& body : panes.posts("/report", n, 60000)) out.push_back(json::parse(body, nullptr, false));
        return out;
    }

    // The box of the window's pure red pixels as the screen shows them; none when there are none.
    std::optional<Box> red_box(const std::string& id) const {
        // The window's place and size, as x, y, width and height. They limit the search and later
        // turn screen positions into window positions.
        const auto g = geometry(id);
        const auto screen = run_tool({"xdotool", "getdisplaygeometry"});
        if (!screen) return std::nullopt;
        int sw = 0, sh = 0;
        std::istringstream(*screen) >> sw >> sh;
        // Grabs the root window, not the program's own, so the picture holds what is really
        // visible: a hidden pane is absent and one reaching past the window is cut off. The output
        // is bare RGB, three bytes a pixel without a header.
        const auto rgb = run_tool({"import", "-window", "root", "-depth", "8", "rgb:-"});
        // The pointer arithmetic below relies on exactly sw * sh * 3 bytes; a screen of 1280 by
        // 800 must give 3072000. Anything else counts as no picture, and a caller that polls tries
        // again.
        if (!rgb || rgb->size() != static_cast<std::size_t>(sw) * sh * 3) return std::nullopt;
        // xdotool may place the window a pixel off where the screen shows it: look a little beyond.
        constexpr int margin = 4;
        // Starting values that the first matching pixel replaces on all four sides. right stays at
        // -1 only if no pixel matched, which is what the check after the loops tests.
        int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
        // The loops run in screen coordinates and are clamped to the screen, because the window
        // with its margin may reach past an edge, where there are no pixels to read.
        for (int y = std::max(0, g[1] - margin); y < std::min(sh, g[1] + g[3] + margin); ++y)
            for (int x = std::max(0, g[0] - margin); x < std::min(sw, g[0] + g[2] + margin); ++x) {
                // Rows follow each other without padding, so pixel (x, y) starts at (y * sw + x) *
                // 3. The cast makes the multiplication run in size_t.
                const auto* p = reinterpret_cast<const unsigned char*>(rgb->data()) + (static_cast<std::size_t>(y) * sw + x) * 3;
                // Allows a small deviation from pure red: red of at least 240, green and blue of
                // at most 15.
                if (p[0] < 240 || p[1] > 15 || p[2] > 15) continue;
                left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
            }
        if (right < 0) return std::nullopt;
        // Both edges are inclusive, hence the + 1: red from column 100 to column 299 is 200 wide.
        // One box spans all the red there is, so two panes side by side give a single box that
        // includes the gap between them.
        return Box{left - g[0], top - g[1], right - left + 1, bottom - top + 1};
    }
    // Waits for a red box that `fits`; the last box seen.
    template <class F> std::optional<Box> wait_red(const std::string& id, F fits, const char* what) const {
        // fits also gets the empty result, so a predicate has to test the box before reading it;
        // "no red at all" is a valid thing to wait for. After a timeout the last box is returned
        // although it does not fit, and the test goes on.
        std::optional<Box> box;
        EXPECT_TRUE(wait_until([&] { return fits(box = red_box(id)); }, page_limit))
            << what << ": " << (box ? fmt::format("{}x{} at {},{}", box->width, box->height, box->x, box->y) : "none");
        return box;
    }

    // Belongs to the test, not to the program, so it keeps its requests and reports when the
    // program is stopped and started again.
    HttpServer panes;
    // How many starts start_polling has made in this test. A page loaded in another way is not
    // counted here.
    int loads = 0;
};

// Creating a pane, navigating it, back, forward and reload: the page hears each load start and finish
// with the pane's history, and the title, each as one object of the documented keys.
TEST_F(Sidebar, APaneLoadsStepsThroughItsHistoryAndTellsThePage) {
    start_polling();
    const std::string a = panes.url("/a.html"), b = panes.url("/b.html");
    EXPECT_EQ(ensure("t1", bounds(10, 20, 300, 200), a)["value"], nullptr);
    wait_event(finished("t1", a, false, false));
    // One snapshot, taken after the load has finished, so that the positions compared below refer
    // to the same list.
    auto seen = events();
    const auto started = std::ranges::find(seen, state("t1", a, std::nullopt, true, false, false));
    const auto titled = std::ranges::find(seen, state("t1", a, "A", std::nullopt, false, false));
    EXPECT_NE(started, seen.end()) << json(seen).dump(1);
    EXPECT_NE(titled, seen.end()) << json(seen).dump(1);
    // Compares positions in the list: the start must come before the finish. Where the title falls
    // is left open.
    EXPECT_LT(started - seen.begin(), std::ranges::find(seen, finished("t1", a, false, false)) - seen.begin());
    // The probe waits up to 300 ms for a reply before it posts. Navigating on before its report is
    // in would cut it off, and the check for a bridge further down needs the reports of both
    // pages.
    probes(1);

    EXPECT_EQ(call("sidebar_browser_navigate", {{"tabId", "t1"}, {"url", b}})["value"], nullptr);
    wait_event(finished("t1", b, true, false));
    probes(2);
    wait_event(state("t1", b, "B", std::nullopt, true, false));
    EXPECT_EQ(call("sidebar_browser_nav_action", {{"tabId", "t1"}, {"action", "back"}})["value"], nullptr);
    // Differs from the first finish of this address in its history flags, so one occurrence is
    // enough. The forward step and the reload after it repeat the text of b's first visit, so
    // their waits ask for the second and third occurrence.
    wait_event(finished("t1", a, false, true));
    EXPECT_EQ(call("sidebar_browser_nav_action", {{"tabId", "t1"}, {"action", "forward"}})["value"], nullptr);
    wait_event(finished("t1", b, true, false), 2);
    EXPECT_EQ(call("sidebar_browser_nav_action", {{"tabId", "t1"}, {"action", "reload"}})["value"], nullptr);
    wait_event(finished("t1", b, true, false), 3);

    // No bridge of any kind in the pane, whose requests carry the engine's own user agent.
    for (const auto& probe : probes(2)) {
        EXPECT_EQ(probe["invoke"], "undefined") << probe;
        EXPECT_EQ(probe["shell"], "undefined") << probe;
        EXPECT_EQ(probe["desktop"], "undefined") << probe;
        EXPECT_EQ(probe["handler"], "undefined") << probe;
        EXPECT_EQ(probe["replied"], false) << probe;
    }
    // In this test only the panes send requests to this server, so the check covers all of them.
    // The main page's user agent does contain VelloroShell.
    for (const auto& r : panes.requests()) {
        EXPECT_EQ(r.header("user-agent").find("VelloroShell"), std::string::npos) << r.path;
        EXPECT_NE(r.header("user-agent").find("AppleWebKit"), std::string::npos) << r.path;
    }

    EXPECT_EQ(call("sidebar_browser_close", {{"tabId", "t1"}})["value"], nullptr);
    // Navigating is how the tests ask whether a tab exists: for an unknown tab it answers with
    // this error, while set_bounds, nav_action and close answer null.
    EXPECT_EQ(call("sidebar_browser_navigate", {{"tabId", "t1"}, {"url", a}})["error"],
              "Sidebar browser tab has not been created");
    for (const auto& e : events()) EXPECT_EQ(e.find("\"closed\""), std::string::npos) << "closing tells the page nothing";
}

// Eight panes at most: a ninth tab closes the least recently used of the others, and the page hears it.
TEST_F(Sidebar, ANinthTabClosesTheLeastRecentlyUsedOne) {
    start_polling();
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(ensure("t" + std::to_string(i), bounds(0, 0, 50, 50, false))["value"], nullptr);
    // Setting bounds counts as a use. After t1 to t8 were created in turn, this makes t1 the
    // newest and leaves t2 as the oldest, so t2 is the one that t9 pushes out.
    EXPECT_EQ(call("sidebar_browser_set_bounds", {{"tabId", "t1"}, {"bounds", bounds(0, 0, 60, 60, false)}})["value"],
              nullptr);
    EXPECT_EQ(ensure("t9", bounds(0, 0, 50, 50, false))["value"], nullptr);
    wait_event(R"({"tabId":"t2","kind":"closed"})");
    EXPECT_EQ(call("sidebar_browser_navigate", {{"tabId", "t2"}, {"url", panes.url("/a.html")}})["error"],
              "Sidebar browser tab has not been created");
    EXPECT_EQ(call("sidebar_browser_navigate", {{"tabId", "t1"}, {"url", panes.url("/a.html")}})["value"], nullptr);
    // Asking again for a tab that exists, with all eight places taken, must not push out another
    // one; the count of one "closed" event at the end covers this.
    EXPECT_EQ(ensure("t9", bounds(0, 0, 50, 50, false))["value"], nullptr);
    EXPECT_EQ(call("sidebar_browser_navigate", {{"tabId", "t9"}, {"url", panes.url("/b.html")}})["value"], nullptr);
    // Back from there is the blank page the pane began with.
    wait_event(finished("t9", panes.url("/b.html"), true, false));
    std::size_t closed = 0;
    for (const auto& e : events()) closed += e.find("\"closed\"") != std::string::npos;
    EXPECT_EQ(closed, 1u) << json(events()).dump(1);
}

// A cookie set in a pane is sent by the panes after a restart, and never by the main webview, whose own
// cookies outlive the restart too.
TEST_F(Sidebar, APanesCookiesOutliveARestartAndStayOutOfTheMainPage) {
    auto cookies_of = [&](const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : panes.requests())
            if (r.path == path) out.push_back(r.header("cookie"));
        return out;
    };
    start_polling();
    EXPECT_EQ(call("__cookie", {{"set", "main_cookie=1; max-age=86400; path=/"}})["value"], "main_cookie=1");
    EXPECT_EQ(ensure("c", bounds(0, 0, 200, 200), panes.url("/set-cookie.html"))["value"], nullptr);
    EXPECT_EQ(probes(1).at(0)["cookie"], "pane_cookie=kept");
    EXPECT_EQ(call("__cookie")["value"], "main_cookie=1") << "the two stores share no cookie of 127.0.0.1";
    EXPECT_EQ(call("__fetch", {{"url", panes.url("/from-main")}})["ok"], true);

    // stop gives the exit code only after an orderly end and nothing if it had to kill the
    // program, so this also establishes that the program closed down by itself before the stores
    // are read again.
    EXPECT_EQ(stop(), 0);
    start_polling();
    EXPECT_EQ(call("__cookie")["value"], "main_cookie=1");
    EXPECT_EQ(ensure("c", bounds(0, 0, 200, 200), panes.url("/read.html"))["value"], nullptr);
    // The server has kept the report from before the restart, so the page loaded now is the second
    // entry.
    EXPECT_EQ(probes(2).at(1)["cookie"], "pane_cookie=kept");
    EXPECT_EQ(cookies_of("/read.html"), std::vector<std::string>{"pane_cookie=kept"});
    EXPECT_EQ(call("__fetch", {{"url", panes.url("/from-main")}})["ok"], true);
    // One request from before the restart and one from after it. The loop below then checks both
    // for the pane's cookie.
    EXPECT_TRUE(wait_until([&] { return cookies_of("/from-main").size() == 2; }, page_limit));
    for (const auto& sent : cookies_of("/from-main")) EXPECT_EQ(sent.find("pane_cookie"), std::string::npos) << sent;

    // The store is the user's, whatever the data directory, and only the user may enter it.
    const fs::path store = dir.path() / ".local/share/velloro-shell/WebsiteDataStore/76656c6c-6f72-6f73-6964-656261723031";
    struct stat st{};
    ASSERT_EQ(::stat(store.c_str(), &st), 0) << store;
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A pane's page that asks for new windows: the page hears "openTab" for web pages it may show, nothing for
// others, and no window opens; neither a link nor a script of the pane takes it to the Web service.
TEST_F(Sidebar, NewWindowsBecomeOpenTabEventsAndTheWebServiceStaysOutOfThePanes) {
    start_polling();
    const std::string web = web_origin() + "/";
    // Registered only after the start because the script contains the Web service's address, and
    // its port is known only once the service runs.
    panes.route("/open.html",
                "<!doctype html><title>Open</title><script>\n"
                "const link = (href, target) => { const a = document.createElement('a'); a.href = href;\n"
                "  if (target) a.target = target; document.body.appendChild(a); a.click(); };\n"
                "window.onload = () => {\n"
                "  window.open('/a.html?popup');\n"
                "  link('file:///etc/hostname', '_blank');\n"
                "  link('/b.html?blank', '_blank');\n"
                "  link('" + web + "?from=pane');\n"
                "  setTimeout(() => location.assign('" + web + "?scripted=1'), 200);\n"
                "  setTimeout(() => fetch('/report', { method: 'POST', body: '{\"done\":true}' }), 1000);\n"
                "};</script>");
    EXPECT_EQ(ensure("o", bounds(0, 0, 300, 300), panes.url("/open.html"))["value"], nullptr);
    wait_event(R"({"tabId":"o","kind":"openTab","url":")" + panes.url("/a.html?popup") + "\"}");
    wait_event(R"({"tabId":"o","kind":"openTab","url":")" + panes.url("/b.html?blank") + "\"}");
    // The page posts this report one second after it loaded, later than all its other steps. Had
    // one of the two attempts to reach the Web service replaced the page, its timer would have
    // gone with it and no report would come.
    probes(1);
    // Leaves time for an event that should not come, before the events are counted.
    std::this_thread::sleep_for(500ms);
    std::size_t open_tabs = 0;
    for (const auto& e : events()) {
        open_tabs += e.find("openTab") != std::string::npos;
        EXPECT_EQ(e.find(web), std::string::npos) << e;
    }
    // The popup and the link to b.html. The file link would have made a third.
    EXPECT_EQ(open_tabs, 2u) << json(events()).dump(1);
    for (const auto& r : read_json_lines(web_log())) {
        const std::string agent = r.value("userAgent", "");
        // Tells a pane's request by its user agent: the engine's name without VelloroShell. The
        // main page sends both names, and a client that is no browser engine sends neither, so
        // both pass.
        EXPECT_FALSE(agent.find("AppleWebKit") != std::string::npos && agent.find("VelloroShell") == std::string::npos)
            << "the pane reached the Web service: " << r.dump();
    }
    // The search prints one window id on each line, so a single newline means that only the main
    // window is visible.
    const auto windows = run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(shell->id())});
    ASSERT_TRUE(windows);
    EXPECT_EQ(std::ranges::count(*windows, '\n'), 1) << *windows;
}

// Every argument of every command refused as the texts say, and the panes as they were afterwards.
TEST_F(Sidebar, RefusedArgumentsLeaveThePanesAsTheyWere) {
    start_polling();
    const std::string id = window_id();
    const std::string red = panes.url("/red.html");
    EXPECT_EQ(ensure("t0", bounds(20, 30, 200, 150), red)["value"], nullptr);
    wait_event(finished("t0", red, false, false));
    // Waits for the full width, so the box kept for the comparison at the end is that of a
    // completely drawn pane.
    const auto before = wait_red(id, [](const auto& box) { return box && box->width == 200; }, "the pane");
    const std::size_t events_before = events().size();

    const std::string web = web_origin();
    const std::string missing = "missing required key ";
    const json ok = bounds(0, 0, 100, 100);
    // A null argument leaves its key out, which gives the "missing required key" cases. A null
    // inside the bounds is passed on as it is, as the case with a null x needs.
    auto args = [&](json tab, json box, json url) {
        json a = json::object();
        if (!tab.is_null()) a["tabId"] = tab;
        if (!box.is_null()) a["bounds"] = box;
        if (!url.is_null()) a["url"] = url;
        return a;
    };
    const json absent;
    // Some cases carry two bad arguments and so fix the order of the checks: a tab id of 5 with
    // bounds "b" is refused for the tab id, bounds "b" with a url of 5 for the bounds, and tab
    // "a/b" with a file address for the tab id.
    const struct {
        std::string command;
        json args;
        std::string error;  // empty: answered null; ending in "…": the error begins with the rest
    } cases[] = {
        {"sidebar_browser_ensure", args(absent, ok, red), "invalid args `tabId` for command `sidebar_browser_ensure`: command sidebar_browser_ensure " + missing + "tabId"},
        {"sidebar_browser_ensure", args(5, "b", red), "invalid args `tabId` for command `sidebar_browser_ensure`: invalid type: 5, expected a string"},
        {"sidebar_browser_ensure", args("n", absent, red), "invalid args `bounds` for command `sidebar_browser_ensure`: command sidebar_browser_ensure " + missing + "bounds"},
        {"sidebar_browser_ensure", args("n", "b", 5), "invalid args `bounds` for command `sidebar_browser_ensure`: invalid type: string \"b\", expected struct SidebarBrowserBounds at line 1 column …"},
        {"sidebar_browser_ensure", args("n", json{{"x", "1"}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}}, red), "invalid args `bounds` for command `sidebar_browser_ensure`: invalid type: string \"1\", expected f64 at line 1 column …"},
        {"sidebar_browser_ensure", args("n", json{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}, red), "invalid args `bounds` for command `sidebar_browser_ensure`: missing field `visible` at line 1 column …"},
        {"sidebar_browser_ensure", args("n", json{{"x", nullptr}, {"y", 0}, {"width", 1}, {"height", 1}, {"visible", true}}, red), "invalid args `bounds` for command `sidebar_browser_ensure`: invalid type: null, expected f64 at line 1 column …"},
        {"sidebar_browser_ensure", args("n", json::array({1, 2, 3, 4}), red), "invalid args `bounds` for command `sidebar_browser_ensure`: invalid length 4, expected struct SidebarBrowserBounds with more elements at line 1 column …"},
        {"sidebar_browser_ensure", args("n", ok, 5), "invalid args `url` for command `sidebar_browser_ensure`: invalid type: 5, expected a string"},
        {"sidebar_browser_ensure", args("", ok, red), "Invalid sidebar browser tab id"},
        {"sidebar_browser_ensure", args(std::string(193, 'a'), ok, red), "Invalid sidebar browser tab id"},
        {"sidebar_browser_ensure", args("a b", ok, red), "Sidebar browser tab id contains unsupported characters"},
        {"sidebar_browser_ensure", args("\u00e9", ok, red), "Sidebar browser tab id contains unsupported characters"},
        {"sidebar_browser_ensure", args("n", ok, ""), "Sidebar browser URL is empty or too long"},
        {"sidebar_browser_ensure", args("n", ok, " \t "), "Sidebar browser URL is empty or too long"},
        {"sidebar_browser_ensure", args("n", ok, red + "?" + std::string(16385, 'q')), "Sidebar browser URL is empty or too long"},
        {"sidebar_browser_ensure", args("n", ok, "no url"), "Invalid sidebar browser URL"},
        {"sidebar_browser_ensure", args("n", ok, "http://user@127.0.0.1:1/"), "Sidebar browser URLs cannot contain credentials"},
        {"sidebar_browser_ensure", args("n", ok, "http://:pw@127.0.0.1:1/"), "Sidebar browser URLs cannot contain credentials"},
        {"sidebar_browser_ensure", args("n", ok, web + "/"), "Sidebar browser URL is not allowed"},
        {"sidebar_browser_ensure", args("n", ok, "https://localhost:" + web.substr(web.rfind(':') + 1) + "/"), "Sidebar browser URL is not allowed"},
        {"sidebar_browser_ensure", args("n", ok, "file:///etc/hostname"), "Sidebar browser URL is not allowed"},
        {"sidebar_browser_ensure", args("n", ok, "velloro-app://localhost/loading.html"), "Sidebar browser URL is not allowed"},
        {"sidebar_browser_ensure", args("n", ok, "about:blank"), "Sidebar browser URL is not allowed"},
        {"sidebar_browser_ensure", args("n", ok, "javascript:alert(1)"), "Sidebar browser URL is not allowed"},
        {"sidebar_browser_navigate", args("t0", absent, absent), "invalid args `url` for command `sidebar_browser_navigate`: command sidebar_browser_navigate " + missing + "url"},
        {"sidebar_browser_navigate", args("t0", absent, 7), "invalid args `url` for command `sidebar_browser_navigate`: invalid type: 7, expected a string"},
        {"sidebar_browser_navigate", args("a/b", absent, "file:///"), "Sidebar browser tab id contains unsupported characters"},
        {"sidebar_browser_navigate", args("t0", absent, "data:text/html,x"), "Sidebar browser URL is not allowed"},
        {"sidebar_browser_navigate", args("nope", absent, red), "Sidebar browser tab has not been created"},
        {"sidebar_browser_set_bounds", args("t0", absent, absent), "invalid args `bounds` for command `sidebar_browser_set_bounds`: command sidebar_browser_set_bounds " + missing + "bounds"},
        {"sidebar_browser_set_bounds", args("t0", json::array({0, 0, 1, 1, true, 1, 1, 1}), absent), "invalid args `bounds` for command `sidebar_browser_set_bounds`: trailing elements in struct SidebarBrowserBounds at line 1 column …"},
        {"sidebar_browser_set_bounds", args("t0", true, absent), "invalid args `bounds` for command `sidebar_browser_set_bounds`: invalid type: boolean `true`, expected struct SidebarBrowserBounds at line 1 column …"},
        {"sidebar_browser_set_bounds", args(std::string(193, 'a'), ok, absent), "Invalid sidebar browser tab id"},
        {"sidebar_browser_set_bounds", args("nope", ok, absent), ""},
        {"sidebar_browser_nav_action", json{{"tabId", "t0"}}, "invalid args `action` for command `sidebar_browser_nav_action`: command sidebar_browser_nav_action " + missing + "action"},
        {"sidebar_browser_nav_action", json{{"tabId", "t0"}, {"action", 1}}, "invalid args `action` for command `sidebar_browser_nav_action`: invalid type: 1, expected a string"},
        {"sidebar_browser_nav_action", json{{"tabId", "t0"}, {"action", "Back"}}, "Unsupported sidebar browser action: Back"},
        {"sidebar_browser_nav_action", json{{"tabId", ""}, {"action", "back"}}, "Invalid sidebar browser tab id"},
        {"sidebar_browser_nav_action", json{{"tabId", "nope"}, {"action", "back"}}, ""},
        {"sidebar_browser_close", json::object(), "invalid args `tabId` for command `sidebar_browser_close`: command sidebar_browser_close " + missing + "tabId"},
        {"sidebar_browser_close", json{{"tabId", json::array()}}, "invalid args `tabId` for command `sidebar_browser_close`: invalid type: [], expected a string"},
        {"sidebar_browser_close", json{{"tabId", "\u00e9"}}, "Sidebar browser tab id contains unsupported characters"},
        {"sidebar_browser_close", json{{"tabId", "nope"}}, ""},
    };
    json calls = json::array();
    for (const auto& c : cases) calls.push_back({c.command, c.args});
    // Command answers already in the log, here from the ensure above. The answers to the batch
    // begin at this index.
    const std::size_t answered = [&] {
        std::size_t n = 0;
        for (const auto& r : reports()) n += r.contains("command");
        return n;
    }();
    // Sent as one batch, where call would wait for each answer before sending the next. The
    // answers are matched to the cases by position, and the command name compared below would show
    // a shift between different commands.
    queue(calls);
    std::vector<json> answers;
    ASSERT_TRUE(wait_until([&] {
        // Rebuilt from the whole log on each poll; without clearing, the earlier answers would be
        // added again.
        answers.clear();
        for (const auto& r : reports())
            if (r.contains("command")) answers.push_back(r);
        return answers.size() >= answered + std::size(cases);
    }, page_limit)) << json(answers).dump(1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const json& answer = answers[answered + i];
        const std::string what = c.command + " " + c.args.dump().substr(0, 200);
        EXPECT_EQ(answer["command"], c.command) << what;
        if (c.error.empty()) {
            EXPECT_EQ(answer["value"], nullptr) << what << ": " << answer;
            continue;
        }
        const std::string error = answer.value("error", "<none>");
        // The ellipsis takes several bytes in UTF-8, so its own size is cut off the expected text,
        // not one character. What it leaves open is the column number.
        const std::string_view ellipsis = "…";
        if (std::string_view(c.error).ends_with(ellipsis))
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - ellipsis.size()))) << what << ": " << error;
        else
            EXPECT_EQ(error, c.error) << what;
    }

    // No pane came or went: the one there is still where it was, and none of the refused tabs exists.
    EXPECT_EQ(call("sidebar_browser_navigate", {{"tabId", "n"}, {"url", red}})["error"],
              "Sidebar browser tab has not been created");
    // Taken once without waiting: the pane has been on the screen since before the batch, and it
    // should not have moved.
    const auto after = red_box(id);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(std::tuple(after->x, after->y, after->width, after->height),
              std::tuple(before->x, before->y, before->width, before->height));
    // Also shows that neither the refused commands nor those answered with null made the page hear
    // anything.
    EXPECT_EQ(events().size(), events_before) << json(events()).dump(1);
}

// Where a pane lies, hiding and showing it; concurrent creations of one tab that leave one pane, which its
// close takes away; and a new page in window "main" that closes every pane.
TEST_F(Sidebar, PanesLieAtTheirRectangleAndCloseWithTheirTabOrANewPage) {
    start_polling();
    const std::string id = window_id();
    const std::string red = panes.url("/red.html");
    auto none = [](const std::optional<Box>& box) { return !box; };

    // A pane over all of the page marks where the content area lies.
    EXPECT_EQ(ensure("r", bounds(0, 0, 5000, 5000), red)["value"], nullptr);
    const auto area = wait_red(id, [](const auto& b) { return b && b->width > 400; }, "over the whole page");
    ASSERT_TRUE(area);
    // Builds a predicate for a rectangle given relative to the content area. With the area at 0,25
    // in the window, at(40, 30, 200, 120) wants a box at 40,55 of 200 by 120.
    auto at = [&](int x, int y, int width, int height) {
        // Captures by value because the predicate is used after at has returned, when its
        // parameters are gone.
        return [=](const std::optional<Box>& b) {
            return b && b->x == area->x + x && b->y == area->y + y && b->width == width && b->height == height;
        };
    };
    EXPECT_EQ(area->width, geometry(id)[2]) << "the content area is as wide as the window";
    EXPECT_EQ(call("sidebar_browser_set_bounds", {{"tabId", "r"}, {"bounds", bounds(40, 30, 200, 120)}})["value"], nullptr);
    wait_red(id, at(40, 30, 200, 120), "placed");
    EXPECT_EQ(call("sidebar_browser_set_bounds", {{"tabId", "r"}, {"bounds", bounds(40, 30, 200, 120, false)}})["value"],
              nullptr);
    wait_red(id, none, "hidden");
    // Shown again, clipped at the window's edge.
    EXPECT_EQ(call("sidebar_browser_set_bounds", {{"tabId", "r"}, {"bounds", bounds(100, 0, 5000, 60)}})["value"], nullptr);
    // The pane begins 100 to the right and is cut at the window's edge, so an area 1200 wide
    // leaves 1100; the height of 60 fits and stays whole.
    wait_red(id, at(100, 0, area->width - 100, 60), "shown, clipped");
    EXPECT_EQ(call("sidebar_browser_close", {{"tabId", "r"}})["value"], nullptr);
    wait_red(id, none, "closed");

    // Several rounds, each with a tab of its own, give the two creations more than one chance to
    // overlap.
    for (const char* tab : {"race-1", "race-2", "race-3"}) {
        const json both = {"sidebar_browser_ensure", {{"tabId", tab}, {"bounds", bounds(10, 10, 150, 100)}, {"url", red}}};
        const std::size_t n = reports_of("sidebar_browser_ensure").size();
        // The outer json::array is needed: a bare list of pairs that begin with a string would
        // become an object, not a list of calls.
        queue(json::array({{"__all", json::array({both, both})}}));
        for (const auto& answer : {nth_report("sidebar_browser_ensure", n + 1), nth_report("sidebar_browser_ensure", n + 2)})
            EXPECT_EQ(answer["value"], nullptr) << answer;
        wait_red(id, [](const auto& b) { return b && b->width == 150; }, tab);
        EXPECT_EQ(call("sidebar_browser_close", {{"tabId", tab}})["value"], nullptr);
        // A single close has to clear the screen. If both creations had made a pane, the one the
        // tab no longer refers to would still show red here.
        wait_red(id, none, "no pane left after the close");
    }

    EXPECT_EQ(ensure("k1", bounds(10, 10, 100, 100), red)["value"], nullptr);
    EXPECT_EQ(ensure("k2", bounds(200, 10, 100, 100), red)["value"], nullptr);
    // The box spans both panes: from 10 to the second one's right edge at 200 + 100 = 300, which
    // is 290.
    wait_red(id, [](const auto& b) { return b && b->width == 290; }, "two panes");
    // A second start's route loads the Web UI again.
    auto second = program({"--route", web_route("poll=1&label=second")}).stdout_mode(velloro::platform::Stdio::Null).output();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code(), 0);
    // The first "loaded" came from start_polling, so the second is the new page's.
    nth_report("loaded", 2);
    wait_red(id, none, "a new page closed every pane");
    const std::size_t n = reports_of("sidebar_browser_navigate").size();
    // The new page polls under the label "second", so the call has to be queued for that label.
    // call would queue it under the empty one, and so the count and the wait are written out here.
    queue(json::array({{"sidebar_browser_navigate", {{"tabId", "k1"}, {"url", red}}}}), "second");
    EXPECT_EQ(nth_report("sidebar_browser_navigate", n + 1)["error"], "Sidebar browser tab has not been created");
}

// Under GDK_SCALE=2 a pane covers twice its logical rectangle in screen pixels.
TEST_F(Sidebar, AtScaleTwoAPaneCoversTwiceItsRectangle) {
    // Has to be set before the start, because program copies it into the environment of the
    // process it launches.
    extra_env = {{"GDK_SCALE", "2"}};
    fs::create_directories(data());
    // Gives the window a known size, so that the width expected below can be a fixed number. The
    // directory is created first, since the program has not yet run to make it.
    write_text(data() / "main-window-state.json",
               R"({"x":0,"y":0,"width":1200,"height":800,"maximized":false,"fullscreen":false})");
    start_polling();
    const std::string id = window_id();
    EXPECT_EQ(ensure("s", bounds(0, 0, 5000, 5000), panes.url("/red.html"))["value"], nullptr);
    const auto area = wait_red(id, [](const auto& b) { return b && b->width > 400; }, "over the whole page");
    ASSERT_TRUE(area);
    EXPECT_EQ(area->width, 1200) << "the window's width in pixels, 600 points";
    EXPECT_EQ(call("sidebar_browser_set_bounds", {{"tabId", "s"}, {"bounds", bounds(20, 30, 200, 100)}})["value"], nullptr);
    // The offsets double like the sizes: 20,30 becomes 40,60 and 200 by 100 becomes 400 by 200.
    // The area's own corner was measured in screen pixels already and is added as it is.
    wait_red(id, [&](const auto& b) { return b && b->x == area->x + 40 && b->y == area->y + 60 && b->width == 400 &&
                                             b->height == 200; }, "at twice the rectangle");
}

}  // namespace
