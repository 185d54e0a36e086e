// Webview decisions: navigation by frame, new windows both ways, downloads, zoom and user agent.
#include <gtk/gtk.h>

#include <set>
#include <filesystem>

#include "app_fixture.hpp"
#include "http_server.hpp"
#include "temp_files.hpp"

namespace {

// Tests rely on the fixed label and size: new windows and lookups refer to `main`, and the zoom
// test derives its page width from the 500 pixels given here.
fw::Window open(fw::App& app, fw::WebviewOptions view) {
    auto w = app.create_window({.label = "main", .title = "t", .inner_size = {500, 400}, .visible = true},
                               std::move(view));
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    return *w;
}

// The handler keeps a reference to `out`, which must therefore outlive the app. It claims only
// `report` and returns false for other commands; a report is stored and answered before exit ends
// the run.
fw::CommandHandler report_to(nlohmann::json& out) {
    return [&out](fw::App& app, fw::Webview&, fw::Invocation& inv, fw::Responder& r) {
        if (inv.command != "report") return false;
        out = inv.args;
        r.resolve(nullptr);
        app.exit(0);
        return true;
    };
}

// Runs the app page `page` in window main until it reports, with a navigation handler that lets the
// main frame leave the app origin only for what `may_leave` allows (frames load anything). Every
// navigation asked about; the page's report; the run's status.
struct PageRun {
    // In the order WebKit asked, refused requests included, and one URL may appear more than once.
    std::vector<fw::NavigationRequest> asked;
    nlohmann::json report;
    // Stays -1 when the app cannot be built, which no test here takes for a clean exit.
    int status = -1;
};

PageRun run_page(const std::string& page, std::function<bool(const std::string&)> may_leave = {}) {
    PageRun run;
    fw::Builder builder;
    builder.invoke_handler(report_to(run.report)).setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        fw::WebviewOptions view{.url = fw::asset_url("page.html")};
        view.on_navigation = [&](fw::Webview&, const fw::NavigationRequest& r) {
            // Logged before the decision, so that tests can inspect refused navigations too.
            run.asked.push_back(r);
            // rfind(prefix, 0) == 0 is a starts-with test, so app pages pass without asking
            // may_leave. The check that may_leave is set must come before the call, because an
            // empty std::function throws when called.
            bool main_elsewhere = r.is_main_frame && r.url.rfind(fw::asset_url(""), 0) != 0 && !(may_leave && may_leave(r.url));
            return main_elsewhere ? fw::NavigationDecision::Deny : fw::NavigationDecision::Allow;
        };
        open(app, std::move(view));
        return {};
    });
    auto app = std::move(builder).build(test_context({{"page.html", html(page)}}));
    EXPECT_TRUE(app);
    // The handlers hold references to run and may_leave, which works because the loop has ended
    // before this function returns.
    if (app) run.status = app->run(nullptr);
    return run;
}

TEST(Webview, NavigationPolicyTellsTheMainFrameFromSubFrames) {
    HttpServer server;
    server.route("/frame.html", "<p>frame</p>");
    server.route("/elsewhere.html", "<p>elsewhere</p>");
    // The steps are spread out in time: the link is clicked on load, the form is submitted 200 ms
    // later, and the page reports its address at 900 ms, when either navigation would have
    // replaced it. The srcdoc frame adds a load that has no server URL.
    std::string page = "<!doctype html><iframe src=\"" + server.url("/frame.html") + "\"></iframe>"
                       "<iframe srcdoc=\"<p>inline</p>\"></iframe><a id=a href=\"" + server.url("/elsewhere.html") +
                       "\">go</a><form id=f method=post action=\"" + server.url("/posted") + "\"><input name=q value=1>"
                       "</form><script>onload = () => { document.getElementById('a').click();"
                       " setTimeout(() => document.getElementById('f').requestSubmit(), 200);"
                       " setTimeout(() => window.__velloroInvoke('report', { href: location.href }), 900); };</script>";
    // The main frame stays on the app page; frames may load anything.
    const auto [asked, got, status] = run_page(page);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got["href"], fw::asset_url("page.html"));
    // Returns the first request for a URL, or null. For a URL asked about twice that is the
    // earlier one, and the pointer stays good because asked no longer changes.
    auto find = [&](const std::string& url) -> const fw::NavigationRequest* {
        for (auto& r : asked)
            if (r.url == url) return &r;
        return nullptr;
    };
    ASSERT_TRUE(find(fw::asset_url("page.html")));
    EXPECT_TRUE(find(fw::asset_url("page.html"))->is_main_frame);
    // A frame's load is asked about only tentatively, as what the main frame would get.
    ASSERT_TRUE(find(server.url("/frame.html")));
    // Checks every request for the frame's URL and not just the first: one that claims the main
    // frame is acceptable only while tentative.
    for (const auto& r : asked)
        if (r.url == server.url("/frame.html")) {
            EXPECT_TRUE(r.tentative || !r.is_main_frame);
        }
    ASSERT_TRUE(find("about:srcdoc"));
    EXPECT_FALSE(find("about:srcdoc")->is_main_frame);
    ASSERT_TRUE(find(server.url("/elsewhere.html")));
    EXPECT_TRUE(find(server.url("/elsewhere.html"))->is_main_frame);
    EXPECT_EQ(find(server.url("/elsewhere.html"))->type, fw::NavigationType::LinkClicked);
    ASSERT_TRUE(find(server.url("/posted")));
    EXPECT_TRUE(find(server.url("/posted"))->is_main_frame);
    // The top document's link and form were refused before any request left.
    auto hits = server.hits();
    EXPECT_EQ(std::count(hits.begin(), hits.end(), "GET /elsewhere.html"), 0);
    EXPECT_EQ(std::count(hits.begin(), hits.end(), "POST /posted"), 0);
    // The single hit also shows that the server records requests, which gives the zero counts
    // above their meaning.
    EXPECT_EQ(std::count(hits.begin(), hits.end(), "GET /frame.html"), 1);
}

// Navigations whose frame WebKit does not name: a script setting location, form.submit(), a meta
// refresh, and a redirect of an allowed load. Refused to the main frame, none of them sends its request
// and the page stays; a frame's scripted navigation to a refused URL still loads.
TEST(Webview, ScriptedMainFrameNavigationsAreRefusedBeforeTheirRequest) {
    HttpServer server;
    server.route("/frame.html", "<p>frame</p>");
    server.route("/frame-next.html", "<p>next</p>");
    // The third argument makes the server answer with a redirect, so the first URL can be allowed
    // while its target is judged separately.
    server.route("/redirect", "", "redirect:" + server.url("/redirected"));
    // The .invalid domain is reserved and never resolves. Being asked about it shows that the
    // decision comes before any name lookup, not after a connection has failed.
    const std::string unresolvable = "http://velloro-test.invalid/scripted";
    // Steps run 400 ms apart so that one navigation is settled before the next could cancel it:
    // the frame at 400 ms, location.assign at 800 and 1200, the form at 1600, the meta refresh at
    // 2000, the redirect at 2400 and the report at 2800. A report still sent from page.html shows
    // that none of them replaced the page.
    std::string page = "<!doctype html><iframe id=f src=\"" + server.url("/frame.html") + "\"></iframe>"
                       "<form id=p method=post action=\"" + server.url("/posted") + "\"><input name=secret value=s3cret>"
                       "</form><script>const steps = ["
                       "() => document.getElementById('f').contentWindow.location = '" + server.url("/frame-next.html") + "',"
                       "() => location.assign('" + server.url("/scripted") + "'),"
                       "() => location.assign('" + unresolvable + "'),"
                       "() => document.getElementById('p').submit(),"
                       "() => { const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                       " m.content = '0;url=" + server.url("/refreshed") + "'; document.head.appendChild(m); },"
                       "() => location.assign('" + server.url("/redirect") + "'),"
                       "() => window.__velloroInvoke('report', { href: location.href })];"
                       "onload = () => steps.forEach((step, i) => setTimeout(step, 400 * (i + 1)));</script>";
    // The main frame may leave the app page for the redirecting URL, not for its target.
    const auto [asked, got, status] = run_page(page, [&](const std::string& url) { return url == server.url("/redirect"); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got["href"], fw::asset_url("page.html")) << "the page stays";
    auto hits = server.hits();
    EXPECT_EQ(std::count(hits.begin(), hits.end(), "GET /frame-next.html"), 1) << "frames load what they ask for";
    // /redirect is not in the list because it is allowed to load; only its target must never be
    // requested.
    for (const char* refused : {"GET /scripted", "POST /posted", "GET /refreshed", "GET /redirected"})
        EXPECT_EQ(std::count(hits.begin(), hits.end(), refused), 0) << refused;
    // Each refused one was asked about tentatively, then, stopped, as the main frame's.
    for (const auto& url : {server.url("/scripted"), unresolvable, server.url("/posted"), server.url("/refreshed"),
                            server.url("/redirected")}) {
        // Collects the tentative flag of each request for one URL in order. Comparing the whole
        // list with {true, false} catches a missing second question, a third one, or the two in
        // the wrong order.
        std::vector<bool> tentative;
        for (const auto& r : asked)
            if (r.url == url) tentative.push_back(r.tentative);
        EXPECT_EQ(tentative, (std::vector<bool>{true, false})) << url;
    }
}

// The window first loads a page that sets a cookie, then the opener, which asks for three windows:
// one refused, one through window.open() with a size, and one through a blank target. Each popup
// that opens posts its cookie and what its invoke call gave, and the checks run on those posts
// after the loop has ended.
TEST(Webview, NewWindowsFromWindowOpenAndFromBlankTargetsShareTheStoreButNotTheBridge) {
    HttpServer server;
    server.route("/set-cookie.html", "<script>document.cookie = 'flavour=plain; path=/';</script>");
    // A window.open() popup runs its opener's scripts (WebKit gives it the opener's content manager),
    // so it may see an invoke function; its calls must still be refused as its own.
    std::string popup = R"(<!doctype html><script>
      (async () => {
        let invoke = 'absent';
        if (typeof window.__velloroInvoke === 'function')
          try { await window.__velloroInvoke('ping', {}); invoke = 'answered'; } catch (e) { invoke = e; }
        await fetch('/report', { method: 'POST', body: JSON.stringify({ cookie: document.cookie,
          invoke: invoke, name: location.pathname }) });
      })();
    </script>)";
    // All three addresses serve the same script, and location.pathname tells their reports apart.
    // If the refused window opened after all, it would post under its own name.
    server.route("/popup-a.html", popup);
    server.route("/popup-b.html", popup);
    server.route("/refused.html", popup);
    std::string opener = "<!doctype html><a id=b target=_blank href=\"" + server.url("/popup-b.html") +
                         "\">b</a><script>window.open('" + server.url("/refused.html") + "');"
                         "window.open('" + server.url("/popup-a.html") + "', '_blank', 'width=333,height=222');"
                         "document.getElementById('b').click();</script>";
    server.route("/opener.html", opener);
    std::vector<fw::NewWindowRequest> requests;
    fw::Builder builder;
    // Declared outside the setup callback because the new-window handler holds a reference to it
    // long after setup has returned.
    int next = 0;
    // Popups are created with invoke off, so `ping` has to be refused before it gets here.
    // Answering it anyway keeps a failing run from leaving the page waiting on its promise.
    builder.invoke_handler([](fw::App&, fw::Webview&, fw::Invocation&, fw::Responder& r) {
        ADD_FAILURE() << "a popup reached the command handler";
        r.resolve(nullptr);
        return true;
    });
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        fw::WebviewOptions view{.url = server.url("/set-cookie.html")};
        view.on_page_load = [&, app](fw::Webview& w, fw::PageLoadEvent e, const std::string& url) {
            // The URL test stops a loop: Finished also arrives for the opener page, and loading
            // the opener again from there would never end.
            if (e == fw::PageLoadEvent::Finished && url == server.url("/set-cookie.html")) {
                EXPECT_TRUE(w.load_url(server.url("/opener.html")));
            }
        };
        view.on_new_window = [&](fw::Webview&, const fw::NewWindowRequest& r) {
            requests.push_back(r);
            // Decided before the counter moves, so the two granted windows are labelled popup-1
            // and popup-2.
            if (r.url.ends_with("/refused.html")) return fw::NewWindowResponse::deny();
            // The 640 x 480 given here is only a default; the features string of window.open()
            // must win over it for popup-a.
            return fw::NewWindowResponse::create(
                {.label = "popup-" + std::to_string(++next), .title = "popup", .inner_size = {640, 480}, .visible = true},
                {.invoke = false});
        };
        open(app, std::move(view));
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    auto handle = app->handle();
    std::optional<fw::Size> popup_a_size;
    std::thread waiter([&] {
        // Waits for both reports on a thread of its own, because blocking the main thread would
        // stop the loop that has to load the popups.
        server.posts("/report", 2);
        // Let a refused window have its chance to appear.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)handle.dispatch([&] {
            // Windows are inspected inside dispatch, on the app's main thread. Popup-a is found by
            // its address since its label depends on the order in which the requests came.
            for (auto& w : handle.windows())
                if (w.webview() && w.webview()->url().value_or("").ends_with("/popup-a.html")) popup_a_size = w.inner_size().value();
            // The opener and two popups; a fourth would be the refused one.
            EXPECT_EQ(handle.windows().size(), 3u);
            handle.exit(0);
        });
    });
    EXPECT_EQ(app->run(nullptr), 0);
    // Joined before the results are read and before the locals the thread refers to go away.
    waiter.join();

    std::set<std::string> names;
    for (auto& body : server.posts("/report", 2)) {
        auto r = nlohmann::json::parse(body);
        names.insert(r["name"]);
        EXPECT_EQ(r["cookie"], "flavour=plain");
        // Either the popup has no invoke function, or its call was rejected in its own name.
        // `answered` would mean that the opener's rights had leaked to it.
        EXPECT_TRUE(r["invoke"] == "absent" || r["invoke"] == "command `ping` is not allowed from this page") << body;
    }
    EXPECT_EQ(names, (std::set<std::string>{"/popup-a.html", "/popup-b.html"}));
    ASSERT_EQ(requests.size(), 3u);
    int from_open = 0;
    // The flag adds as 0 or 1: refused.html and popup-a come from window.open(), popup-b from the
    // link, which makes 2 of 3.
    for (auto& r : requests) from_open += r.from_window_open;
    EXPECT_EQ(from_open, 2);
    ASSERT_TRUE(popup_a_size);
    // Matches width=333,height=222 from the page, not the 640 x 480 of the response.
    EXPECT_EQ(*popup_a_size, (fw::Size{333, 222}));
}

// With a process of its own, a new window still shares the opener's store and takes the size the page
// asked for, but none of the opener's scripts: not even a window.open() popup sees an invoke function.
TEST(Webview, NewWindowsOfTheirOwnProcessShareTheStoreAndNothingOfTheOpenersScripts) {
    HttpServer server;
    server.route("/set-cookie.html", "<script>document.cookie = 'flavour=own; path=/';</script>");
    const std::string popup = R"(<!doctype html><script>
      fetch('/report', { method: 'POST', body: JSON.stringify({ cookie: document.cookie, name: location.pathname,
        invoke: typeof window.__velloroInvoke, marker: typeof window.__openerScript }) });
    </script>)";
    server.route("/popup-a.html", popup);
    server.route("/popup-b.html", popup);
    server.route("/opener.html", "<!doctype html><a id=b target=_blank href=\"" + server.url("/popup-b.html") +
                                     "\">b</a><script>window.open('" + server.url("/popup-a.html") +
                                     "', '_blank', 'width=333,height=222'); document.getElementById('b').click();</script>");
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        // The script leaves a marker in the opener. If it also ran in a popup, typeof there would
        // give `number` instead of `undefined`.
        fw::WebviewOptions view{.url = server.url("/set-cookie.html"), .scripts = {{"window.__openerScript = 1;", false}}};
        view.on_page_load = [&](fw::Webview& w, fw::PageLoadEvent e, const std::string& url) {
            // Only the end of the cookie page leads on to the opener; the opener's own Finished
            // event must not load it again.
            if (e == fw::PageLoadEvent::Finished && url == server.url("/set-cookie.html")) {
                EXPECT_TRUE(w.load_url(server.url("/opener.html")));
            }
        };
        int next = 0;
        // The counter is copied into the lambda, which must be mutable to advance it. It is local
        // to setup, so a reference would dangle by the time the first request arrives.
        view.on_new_window = [next](fw::Webview&, const fw::NewWindowRequest&) mutable {
            auto response = fw::NewWindowResponse::create(
                {.label = "own-" + std::to_string(++next), .title = "own", .inner_size = {640, 480}, .visible = true},
                {.invoke = false});
            // Set on the response after it is made. Without it the window.open() popup would share
            // the opener's scripts, as the test before this one describes.
            response.own_process = true;
            return response;
        };
        open(app, std::move(view));
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    auto handle = app->handle();
    std::optional<fw::Size> popup_a_size;
    std::thread waiter([&] {
        // Both reports are needed before the size is read. No pause follows as in the previous
        // test, because no refused window has to be ruled out here.
        server.posts("/report", 2);
        (void)handle.dispatch([&] {
            for (auto& w : handle.windows())
                if (w.webview() && w.webview()->url().value_or("").ends_with("/popup-a.html")) popup_a_size = w.inner_size().value();
            handle.exit(0);
        });
    });
    EXPECT_EQ(app->run(nullptr), 0);
    waiter.join();
    std::set<std::string> names;
    for (auto& body : server.posts("/report", 2)) {
        auto r = nlohmann::json::parse(body);
        names.insert(r["name"]);
        EXPECT_EQ(r["cookie"], "flavour=own") << body;
        // Stricter than with a shared process: the function must not exist at all, where before a
        // refused call was enough.
        EXPECT_EQ(r["invoke"], "undefined") << body;
        EXPECT_EQ(r["marker"], "undefined") << body;
    }
    EXPECT_EQ(names, (std::set<std::string>{"/popup-a.html", "/popup-b.html"}));
    ASSERT_TRUE(popup_a_size);
    EXPECT_EQ(*popup_a_size, (fw::Size{333, 222}));
}

// A window the framework cannot build (its label is taken) refuses the request, and the reason goes to
// the program that asked for the window, for window.open() and for a blank target alike.
TEST(Webview, ANewWindowThatCannotBeBuiltIsRefusedWithItsReason) {
    HttpServer server;
    server.route("/target.html", "<!doctype html><p>target</p>");
    server.route("/opener.html", "<!doctype html><a id=b target=_blank href=\"" + server.url("/target.html") +
                                     "\">b</a><script>window.open('" + server.url("/target.html") +
                                     "');document.getElementById('b').click();</script>");
    // Filled by the failure callbacks while the loop runs, so it lives in the test body and not in
    // setup.
    std::vector<std::string> failures;
    std::size_t windows = 0;
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        fw::WebviewOptions view{.url = server.url("/opener.html")};
        view.on_new_window = [&](fw::Webview&, const fw::NewWindowRequest&) {
            // The label is already held by the opener's window, which makes every request fail
            // after the handler has agreed to it. The third argument receives the reason.
            return fw::NewWindowResponse::create({.label = "main", .title = "again", .visible = true}, {},
                                                 [&](const fw::Error& e) { failures.push_back(e.message); });
        };
        open(app, std::move(view));
        // Both routes have to fail before the run ends. The windows are counted just before exit,
        // while the app still has them.
        when(app, [&] { return failures.size() == 2; }, [&, app] {
            windows = app.windows().size();
            app.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_EQ(failures, std::vector<std::string>(2, "a window with label `main` already exists"));
    // Only the opener is left: a refused request leaves no half-built window behind.
    EXPECT_EQ(windows, 1u);
}

TEST(Webview, DownloadGoesToTheChosenPathAndReportsItsEnd) {
    HttpServer server;
    server.route("/file.txt", "downloaded body", "application/x-velloro-test");
    server.route("/page.html", "<a id=a download href=\"/file.txt\">f</a><script>onload = () => document.getElementById('a').click();</script>");
    // The process id in the name keeps test runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("fw-download-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::optional<fw::DownloadRequest> requested;
    std::optional<fw::DownloadFinished> finished;
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        fw::WebviewOptions view{.url = server.url("/page.html")};
        // Called before the data is stored, and its answer chooses the destination. `saved.txt`
        // differs from the suggested `file.txt`, so a download that ignored the decision would be
        // noticed.
        view.downloads.requested = [&](fw::Webview&, const fw::DownloadRequest& r) {
            requested = r;
            return fw::DownloadDecision{dir / "saved.txt"};
        };
        // The run ends only here, so the file is read back after the download has reported its
        // end.
        view.downloads.finished = [&, app](fw::Webview&, const fw::DownloadFinished& f) {
            finished = f;
            app.exit(0);
        };
        open(app, std::move(view));
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    ASSERT_TRUE(requested);
    EXPECT_EQ(requested->url, server.url("/file.txt"));
    EXPECT_EQ(requested->suggested_filename, "file.txt");
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->success);
    EXPECT_NE(requested->id, 0u);
    // The same non-zero id in both callbacks lets a program with several downloads match each end
    // to its request.
    EXPECT_EQ(finished->id, requested->id);
    EXPECT_EQ(finished->destination, dir / "saved.txt");
    // `downloaded body` is 15 bytes: 10 letters, a space and 4 more. The expected size must agree
    // with what was received.
    EXPECT_EQ(finished->received, 15u);
    EXPECT_EQ(finished->expected, 15u);
    EXPECT_EQ(velloro::testing::read_text(dir / "saved.txt"), "downloaded body");
    std::filesystem::remove_all(dir);
}

TEST(Webview, ZoomUserAgentAndInitScriptsReachThePage) {
    nlohmann::json got;
    fw::Builder builder;
    builder.invoke_handler(report_to(got)).setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        fw::WebviewOptions view{.url = fw::asset_url("page.html")};
        view.user_agent = "VelloroTest/1.0";
        // Set together with the user agent before the webview exists, so that the first page
        // already loads with both.
        view.zoom = 2.0;
        // Records the document's state when the script runs. The page must later read `loading`,
        // which a script injected after parsing could not have stored.
        view.scripts = {{"window.__early = document.readyState;", true},
                        {"window.__everyFrame = (window.__everyFrame || 0) + 1;", false}};
        auto w = open(app, std::move(view));
        EXPECT_EQ(w.webview()->zoom(), 2.0);
        EXPECT_EQ(w.webview()->user_agent(), "VelloroTest/1.0");
        return {};
    });
    auto app = std::move(builder).build(test_context({{"page.html", html(R"(<script>
      window.__velloroInvoke('report', { ua: navigator.userAgent, width: innerWidth, early: window.__early,
                                          frame: window.__everyFrame });</script>)")}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_EQ(got["ua"], "VelloroTest/1.0");
    // innerWidth counts CSS pixels, so the 500 pixel window at zoom 2.0 gives 500 / 2 = 250.
    EXPECT_EQ(got["width"], 250);
    EXPECT_EQ(got["early"], "loading");
    // The script adds one on each run, so 1 means that it ran exactly once in this document; a
    // double injection would give 2.
    EXPECT_EQ(got["frame"], 1);
}

TEST(Webview, ChildWebviewsSitAtTheirBoundsAndCloseAlone) {
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        auto w = open(app, {.url = "about:blank"});
        // Placed against the right edge: x 300 plus width 200 reaches the 500 pixels of the
        // window, over its full height of 400.
        auto child = w.add_child_webview({.label = "side", .url = "about:blank", .bounds = fw::Rect{{300, 0}, {200, 400}}});
        EXPECT_TRUE(child) << (child ? "" : child.error().message);
        EXPECT_TRUE(app.webview("side"));
        // Labels are unique across webviews, so a second `side` is refused even in the same
        // window.
        EXPECT_FALSE(w.add_child_webview({.label = "side"}));
        EXPECT_FALSE(w.webview()->close());  // the main webview goes with its window
        fw::App a = app;
        // On GTK the native handle is the widget itself. The pointer is only borrowed and must not
        // be used after the child is closed below.
        auto* widget = static_cast<GtkWidget*>(*child->native_handle());
        // GTK assigns sizes in a later layout pass, so reading the bounds straight after creation
        // would be too early. The wait ends when the width has arrived and the widget is mapped.
        auto laid_out = [widget] {
            GtkAllocation alloc;
            gtk_widget_get_allocation(widget, &alloc);
            return alloc.width == 200 && gtk_widget_get_mapped(widget);
        };
        when(a, laid_out, [a, widget, child = *child] {
            GtkAllocation alloc;
            gtk_widget_get_allocation(widget, &alloc);
            // GtkOverlay puts each overlay child in a window of its own: ask for the place in the toplevel.
            int x = -1, y = -1;
            // Maps the widget's own origin (0, 0) into the toplevel's coordinates. The start
            // values of -1 match neither expected number, so a call that stores nothing fails the
            // checks.
            gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
            EXPECT_EQ(x, 300);
            EXPECT_EQ(y, 0);
            EXPECT_EQ(alloc.width, 200);
            EXPECT_EQ(alloc.height, 400);
            // Only acceptance of the new bounds is checked; the child is closed before another
            // layout pass could apply them.
            EXPECT_TRUE(child.set_bounds({{10, 20}, {100, 50}}));
            EXPECT_TRUE(child.close());
            // The label is gone as soon as close() returns, while the main webview stays.
            EXPECT_FALSE(a.webview("side"));
            EXPECT_TRUE(a.webview("main"));
            a.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
}

}  // namespace

namespace {

TEST(Webview, PermissionRequestsAreDecidedByTheHandler) {
    nlohmann::json got;
    std::vector<fw::PermissionKind> asked;
    fw::Builder builder;
    builder.invoke_handler(report_to(got)).setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        fw::WebviewOptions view{.url = fw::asset_url("page.html")};
        // Runs for each permission the page needs and records the kind, so the test can tell a
        // decision made by the handler from a default.
        view.on_permission = [&](fw::Webview&, fw::PermissionKind kind) {
            asked.push_back(kind);
            return fw::PermissionDecision::Allow;
        };
        open(app, std::move(view));
        return {};
    });
    // The page reports `position` on success or the numeric error code on failure. The 1500 ms
    // timeout makes a machine without a working location service answer with a code instead of
    // leaving the promise open.
    auto app = std::move(builder).build(test_context({{"page.html", html(R"(<script>
      (async () => {
        const geo = await new Promise(r => navigator.geolocation.getCurrentPosition(
          () => r('position'), e => r(e.code), { timeout: 1500 }));
        window.__velloroInvoke('report', { geo });
      })();</script>)")}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    // Allowed: whatever the machine's location service says, it is not PERMISSION_DENIED (1), which is
    // what WebKit answers when nobody decides.
    EXPECT_NE(got["geo"], 1) << got;
    // Comparing the whole list also fails on a second question or on a permission the page never
    // needed.
    EXPECT_EQ(asked, (std::vector{fw::PermissionKind::Geolocation}));
}

}  // namespace

namespace {

// The first window sets a cookie in the default store. Three more windows then read
// document.cookie from the standard store, an ephemeral one and a persistent one; only the
// standard store may show it.
TEST(Webview, DataStoresKeepTheirCookiesApart) {
    HttpServer server;
    // The post is sent after the cookie is set, so its arrival tells the test that the readers may
    // start.
    server.route("/set.html", "<script>document.cookie = 'who=first; path=/'; fetch('/set', { method: 'POST', body: 'x' });</script>");
    server.route("/read.html", "<script>fetch('/read', { method: 'POST', body: location.search + '=' + document.cookie });</script>");
    // Not created here: the persistent store has to make the directory itself, which the check for
    // `data` at the end confirms.
    auto dir = std::filesystem::temp_directory_path() / ("fw-store-" + std::to_string(::getpid()));
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        // No data store is named, so the cookie lands in the default one, which must be the same
        // as DataStore::standard().
        EXPECT_TRUE(app.create_window({.label = "main"}, {.url = server.url("/set.html")}));
        fw::App a = app;
        // Waiting for posts would block the loop, so it happens on this thread and the windows are
        // made through dispatch. The thread is detached and refers to the test's locals, so
        // a.exit() has to stay its last step.
        std::thread([&, a] {
            server.posts("/set");
            (void)a.dispatch([&, a] {
                const std::pair<const char*, fw::DataStore> readers[] = {
                    {"same", fw::DataStore::standard()},
                    {"ephemeral", fw::DataStore::ephemeral("other")},
                    {"persistent", fw::DataStore::persistent(dir)},
                };
                // The name serves as window label and as query string, which marks each report.
                // `same` posts `?same` + `=` + `who=first`, while a store without the cookie posts
                // just `?ephemeral=`.
                for (auto& [name, store] : readers)
                    EXPECT_TRUE(a.create_window({.label = name},
                                                {.url = server.url(std::string("/read.html?") + name), .data_store = store}));
            });
            // All three reports must be in before exit, since ending the run would stop pages that
            // are still loading.
            server.posts("/read", 3);
            a.exit(0);
        }).detach();
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    auto reads = server.posts("/read", 3);
    // A set, because the three windows may report in any order.
    std::set<std::string> got(reads.begin(), reads.end());
    EXPECT_EQ(got, (std::set<std::string>{"?same=who=first", "?ephemeral=", "?persistent="}));
    EXPECT_TRUE(std::filesystem::exists(dir / "data"));
    std::filesystem::remove_all(dir);
}

}  // namespace
