// The sidebar browser's rules (tab ids, URLs, navigations, rectangles, events), the reading of its bounds
// argument, and the choice of the panes' store in a real application.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chrome/sidebar_commands.hpp"
#include "chrome/sidebar_rules.hpp"
#include "chrome/sidebar_webview.hpp"
#include "chrome_app.hpp"
#include "http_server.hpp"

using namespace velloro::shell::chrome::sidebar_webview;
using velloro::shell::web::web_url::parse;
using chrome_app::ChromeApp;
using nlohmann::json;

namespace {

// Empty when parse refuses the text. The tests below dereference the result or pass it on as the
// login URL without looking, so the literal given here has to parse: an empty login URL would lift
// the block on the Web service's own address.
std::optional<Url> url(std::string_view text) { return parse(text); }

}  // namespace

// Two checks with two messages: the length (empty or too long) gives "Invalid", a character
// outside the permitted set gives "unsupported characters". Letters, digits, '-', '.', ':' and '_'
// pass; a blank, a slash, a non-ASCII letter and a NUL do not.
TEST(SidebarRules, TabIds) {
    // The longest id that passes; the row with one more letter, 193 in all, gets the length error
    // although each of its characters is permitted.
    const std::string longest(192, 'a');
    const struct {
        // A std::string and not a C string, so that a row can hold a NUL: "a\0b" is built with its
        // length of 3, since from the bare literal it would end at the NUL and be the valid id
        // "a".
        std::string id;
        std::string error;  // empty: accepted
    } cases[] = {
        {"a", ""},
        {longest, ""},
        {"Tab-1.x:y_z", ""},
        {"", "Invalid sidebar browser tab id"},
        {longest + "a", "Invalid sidebar browser tab id"},
        {"a b", "Sidebar browser tab id contains unsupported characters"},
        {"a/b", "Sidebar browser tab id contains unsupported characters"},
        {"caf\u00e9", "Sidebar browser tab id contains unsupported characters"},
        {std::string("a\0b", 3), "Sidebar browser tab id contains unsupported characters"},
    };
    for (const auto& c : cases) {
        const auto r = validate_tab_id(c.id);
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.id;
    }
}

// The text is stripped of white space, Unicode blanks included, before it is judged, so a text of
// blanks alone counts as empty. A URL that passes comes back in its parsed form: scheme and host
// in lower case, a default port dropped, a blank in the path as %20.
TEST(SidebarRules, UrlsThePanesTake) {
    // The address that panes must not open. Host and port count, not the path or the token: "/x"
    // on port 5173 is refused as well, while port 5174 on the same host passes.
    const auto login = url("http://127.0.0.1:5173/?token=abc");
    const auto on_80 = url("http://localhost/?token=abc");
    const std::string not_allowed = "Sidebar browser URL is not allowed";
    const struct {
        std::string text;
        // Without a login URL the loopback address on port 5173 is an ordinary page. The
        // ipc.localhost host stays refused even then, so that rule does not depend on the login
        // URL.
        std::optional<Url> login;
        std::string result;  // the URL as it parses, or the error
    } cases[] = {
        {"  https://example.com/a b\n", login, "https://example.com/a%20b"},
        {"\u3000http://example.com\u2028", login, "http://example.com/"},
        {"HTTP://EXAMPLE.com:80/", login, "http://example.com/"},
        {" \t\u00a0", login, "Sidebar browser URL is empty or too long"},
        {"", login, "Sidebar browser URL is empty or too long"},
        {"https://example.com/" + std::string(16385 - 20, 'a'), login, "Sidebar browser URL is empty or too long"},
        {"example.com", login, "Invalid sidebar browser URL"},
        {"http://[::1", login, "Invalid sidebar browser URL"},
        {"http://user@example.com/", login, "Sidebar browser URLs cannot contain credentials"},
        {"http://:secret@example.com/", login, "Sidebar browser URLs cannot contain credentials"},
        // The Web service under any loopback name and either scheme, and nothing else on loopback.
        {"http://127.0.0.1:5173/x", login, not_allowed},
        {"http://localhost:5173/", login, not_allowed},
        {"https://[::1]:5173/", login, not_allowed},
        {"http://LOCALHOST:5173/", login, not_allowed},
        {"http://127.0.0.1:5174/", login, "http://127.0.0.1:5174/"},
        {"http://127.0.0.2:5173/", login, "http://127.0.0.2:5173/"},
        {"http://localhost/", login, "http://localhost/"},
        {"http://localhost/", on_80, not_allowed},
        {"https://localhost:80/", on_80, not_allowed},
        {"http://127.0.0.1:5173/", std::nullopt, "http://127.0.0.1:5173/"},
        // Not plain web pages.
        {"about:blank", login, not_allowed},
        {"velloro-app://localhost/loading.html", login, not_allowed},
        {"http://ipc.localhost/x", login, not_allowed},
        {"http://IPC.localhost/x", std::nullopt, not_allowed},
        {"file:///etc/passwd", login, not_allowed},
        {"data:text/html,hi", login, not_allowed},
        {"javascript:alert(1)", login, not_allowed},
        {"blob:https://example.com/1", login, not_allowed},
        {"ftp://example.com/", login, not_allowed},
        {"velloro://open", login, not_allowed},
    };
    for (const auto& c : cases) {
        // One column serves both outcomes, since no error text could be mistaken for a parsed URL.
        const auto r = validate_sidebar_navigation_url(c.text, c.login);
        EXPECT_EQ(r ? std::string(r->buffer()) : r.error(), c.result) << c.text;
    }
}

// The last argument tells whether the pane has navigated already. A blank page is let through
// before that and blocked afterwards, so the same URL gives two decisions.
TEST(SidebarRules, TheFirstBlankPagePassesOnlyUntilThePaneHasNavigated) {
    const auto blank = url("about:blank");
    EXPECT_EQ(classify_sidebar_navigation(*blank, std::nullopt, false), SidebarNavigationDecision::AllowInitialBlank);
    EXPECT_EQ(classify_sidebar_navigation(*blank, std::nullopt, true), SidebarNavigationDecision::Block);
    // The exception is for exactly about:blank. A fragment or another about: page is blocked even
    // in a pane that has not navigated yet.
    for (const char* other : {"about:blank#x", "about:srcdoc"})
        EXPECT_EQ(classify_sidebar_navigation(*url(other), std::nullopt, false), SidebarNavigationDecision::Block) << other;
    // A web page needs no earlier navigation: it is allowed as such and not as the initial blank.
    EXPECT_EQ(classify_sidebar_navigation(*url("https://example.com/"), std::nullopt, false),
              SidebarNavigationDecision::AllowWeb);
}

// The bounds are multiplied by a factor per axis, clipped to the window and rounded. The factor is
// window size over viewport size where the viewport is usable, otherwise the zoom percentage over
// 100, and both are held within 0.25 to 4.
TEST(SidebarRules, RectanglesFollowTheZoomTheViewportAndTheWindow) {
    // NaN stands for a value that could not be read. As a viewport size it makes the zoom take
    // over, as a scale it counts as 1; neither loses the rectangle, unlike an infinite coordinate.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    // Scale, physical width and height, and zoom in percent. The logical size is the physical one
    // over the scale, so 2000 by 1600 at scale 2 is the same 1000 by 800 window as this one.
    const WindowMetrics window{1.0, 1000.0, 800.0, 100};
    const struct {
        // With zoom 125 and no viewport, x is 10 * 1.25 = 12.5, rounded to 13, and the width is
        // 300 * 1.25 = 375. With a viewport of 1000 by 800 the same window gives factor 1000 /
        // 1000 = 1, so the zoom no longer counts.
        WindowMetrics window;
        // In the clamped row the viewport is 100 by 8000: 1000 / 100 = 10 is cut to 4 and 800 /
        // 8000 = 0.1 is raised to 0.25. So x = 1 * 4 = 4, y = 1 * 0.25 rounds to 0, the width is
        // 400 and the height 25.
        SidebarBrowserBounds bounds;
        // Empty where nothing can be shown. Clipping keeps what lies inside: x 900 with width 300
        // leaves 1000 - 900 = 100, and x -50 with width 100 leaves 50 from 0. Width and height are
        // rounded by themselves, not by their far edges: 0.4 + 10.2 = 10.6 would round to an edge
        // at 11, yet the width is 10.
        std::optional<LogicalRect> rect;
        const char* what;
    } cases[] = {
        {window, {10, 20, 300, 200, true}, LogicalRect{10, 20, 300, 200}, "as asked"},
        {{1.0, 1000.0, 800.0, 125}, {10, 20, 300, 200, true}, LogicalRect{13, 25, 375, 250}, "zoomed by 1.25"},
        {{1.0, 1000.0, 800.0, 125}, {10, 20, 300, 200, true, 1000.0, 800.0}, LogicalRect{10, 20, 300, 200},
         "a viewport of the window's size gives factor 1"},
        {window, {10, 20, 300, 200, true, 500.0, 400.0}, LogicalRect{20, 40, 600, 400}, "factor 2 from the viewport"},
        {window, {1, 1, 100, 100, true, 100.0, 8000.0}, LogicalRect{4, 0, 400, 25}, "ratios clamped to 0.25..4"},
        {window, {10, 20, 300, 200, true, nan, 0.0}, LogicalRect{10, 20, 300, 200}, "unusable viewports: zoom"},
        {{2.0, 2000.0, 1600.0, 100}, {10, 20, 300, 200, true}, LogicalRect{10, 20, 300, 200}, "physical size over scale"},
        {{nan, 1000.0, 800.0, 100}, {10, 20, 300, 200, true}, LogicalRect{10, 20, 300, 200}, "unreadable scale: 1"},
        {{1.0, 1000.0, 800.0, 0}, {10, 20, 300, 200, true}, LogicalRect{10, 20, 300, 200}, "zoom 0: factor 1"},
        {{1.0, 1000.0, 800.0, 1000}, {10, 20, 100, 100, true}, LogicalRect{40, 80, 400, 400}, "zoom clamped to 4"},
        {window, {900, 700, 300, 200, true}, LogicalRect{900, 700, 100, 100}, "an overhang is clipped"},
        {window, {-50, -50, 100, 100, true}, LogicalRect{0, 0, 50, 50}, "so is a negative origin"},
        {window, {0.4, 0.5, 10.2, 10.5, true}, LogicalRect{0, 1, 10, 11}, "halves round away from zero"},
        {window, {10, 20, 0, 200, true}, std::nullopt, "zero width"},
        {window, {10, 20, 300, -1, true}, std::nullopt, "negative height"},
        {window, {1000, 20, 300, 200, true}, std::nullopt, "wholly outside"},
        {window, {999.5, 20, 300, 200, true}, std::nullopt, "less than a point inside"},
        {window, {inf, 20, 300, 200, true}, std::nullopt, "infinite"},
        {{1.0, std::nullopt, 800.0, 100}, {10, 20, 300, 200, true}, std::nullopt, "no window size"},
        {{1.0, 0.0, 800.0, 100}, {10, 20, 300, 200, true}, std::nullopt, "an empty window"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_window_logical_rect(c.window, c.bounds), c.rect) << c.what;
}

// The page's dispatcher is called with ?., so a page that has not defined it ignores the event
// instead of throwing.
TEST(SidebarRules, EventsAreOneObjectWithoutTheKeysOfAbsentValues) {
    EXPECT_EQ(event_script({.tab_id = "t", .kind = "closed"}),
              R"(window.__velloroDispatchSidebarBrowserEvent?.({"tabId":"t","kind":"closed"});)");
    // Every field is set, in declaration order. The false for going back must still appear as a
    // key: only an absent value is left out, not a false one.
    const SidebarBrowserEvent all{"t", "state", "https://e.com/", "A \"title\"</script>", true, false, true, "e"};
    // The keys come in the order of the fields. A plain nlohmann::json sorts its keys and would
    // put canGoBack first, so the type that to_json returns has to keep insertion order.
    EXPECT_EQ(all.to_json().dump(),
              R"({"tabId":"t","kind":"state","url":"https://e.com/","title":"A \"title\"</script>","loading":true,)"
              R"("canGoBack":false,"canGoForward":true,"error":"e"})");
}

TEST(SidebarRules, NavActionsAreExact) {
    EXPECT_EQ(parse_nav_action("back"), SidebarNavAction::Back);
    EXPECT_EQ(parse_nav_action("forward"), SidebarNavAction::Forward);
    EXPECT_EQ(parse_nav_action("reload"), SidebarNavAction::Reload);
    // Case and surrounding blanks count, and the error repeats the text unchanged: for "back " it
    // ends in a blank, for an empty action right after the colon and blank.
    for (const char* other : {"Back", "", "back ", "stop"})
        EXPECT_EQ(parse_nav_action(other).error(), std::string("Unsupported sidebar browser action: ") + other);
}

// Unknown keys are skipped, and a null viewport size reads as absent, while a null for the whole
// argument is reported as a missing key.
TEST(SidebarCommands, BoundsAreAnObjectOrAnArrayOfFiveToSeven) {
    const std::string bad = "invalid args `bounds` for command `sidebar_browser_set_bounds`: ";
    const struct {
        // The columns in the errors count from 1 in this whole text, not from the start of the
        // bounds. In {"bounds":[1,2,3,4]} the array begins at column 11 and is 9 characters long,
        // so the length error points at its closing bracket, column 19.
        std::string args;
        std::optional<SidebarBrowserBounds> bounds;
        std::string error;
    } cases[] = {
        {R"({"bounds":{"x":1,"y":2.5,"width":3,"height":4,"visible":true,"extra":[]}})",
         SidebarBrowserBounds{1, 2.5, 3, 4, true}, ""},
        {R"({"bounds":{"x":1,"y":2,"width":3,"height":4,"visible":false,"viewportWidth":null,"viewportHeight":9}})",
         SidebarBrowserBounds{1, 2, 3, 4, false, std::nullopt, 9.0}, ""},
        {R"({"bounds":[1,2,3,4,true]})", SidebarBrowserBounds{1, 2, 3, 4, true}, ""},
        {R"({"bounds":[1,2,3,4,true,null,7]})", SidebarBrowserBounds{1, 2, 3, 4, true, std::nullopt, 7.0}, ""},
        {R"({"bounds":[1,2,3,4]})", std::nullopt,
         bad + "invalid length 4, expected struct SidebarBrowserBounds with more elements at line 1 column 19"},
        {R"({"bounds":[1,2,3,4,true,5,6,7]})", std::nullopt,
         bad + "trailing elements in struct SidebarBrowserBounds at line 1 column 30"},
        {R"({"bounds":{"x":1,"y":2,"width":3,"visible":true}})", std::nullopt,
         bad + "missing field `height` at line 1 column 48"},
        {R"({"bounds":{"x":1,"x":2}})", std::nullopt, bad + "duplicate field `x` at line 1 column 20"},
        {R"({"bounds":{"x":"1","y":2,"width":3,"height":4,"visible":true}})", std::nullopt,
         bad + "invalid type: string \"1\", expected f64 at line 1 column 18"},
        {R"({"bounds":{"x":1,"y":2,"width":3,"height":4,"visible":1}})", std::nullopt,
         bad + "invalid type: integer `1`, expected a boolean at line 1 column 55"},
        {R"({"bounds":{"x":1e999,"y":2,"width":3,"height":4,"visible":true}})", std::nullopt,
         bad + "number out of range at line 1 column 20"},
        {R"({"bounds":"x"})", std::nullopt,
         bad + "invalid type: string \"x\", expected struct SidebarBrowserBounds at line 1 column 13"},
        {R"({"bounds":null})", std::nullopt,
         "invalid args `bounds` for command `sidebar_browser_set_bounds`: command sidebar_browser_set_bounds "
         "missing required key bounds"},
    };
    for (const auto& c : cases) {
        // The invocation carries the parsed value and the raw text. A parsed object keeps one of
        // two equal keys and knows no columns, so the duplicate and position errors need the text.
        // With exceptions off, 1e999 yields a discarded value instead of a throw, so that row
        // still reaches read_bounds.
        velloro::framework::Invocation inv{"sidebar_browser_set_bounds", json::parse(c.args, nullptr, false), c.args};
        const auto r = velloro::shell::chrome::sidebar_commands::read_bounds(inv, "bounds");
        if (!c.bounds) {
            // "<read>" matches no expected error, so bounds that were wrongly accepted fail here
            // with a readable result.
            EXPECT_EQ(r ? "<read>" : r.error(), c.error) << c.args;
            continue;
        }
        // Leaves the test before the fields are read, as a failed result has none.
        ASSERT_TRUE(r) << c.args << ": " << r.error();
        EXPECT_EQ(std::tuple(r->x, r->y, r->width, r->height, r->visible, r->viewport_width, r->viewport_height),
                  std::tuple(c.bounds->x, c.bounds->y, c.bounds->width, c.bounds->height, c.bounds->visible,
                             c.bounds->viewport_width, c.bounds->viewport_height))
            << c.args;
    }
}

// Panes of systems without stores by identifier browse privately, each pane taking the store that the
// system version gives when it is created: a cookie of a private pane is no cookie of the identified
// store, and stays in the private one while the program runs.
TEST(SidebarStore, PanesOfOlderSystemsBrowsePrivately) {
    // Declared before the application, so it is destroyed after it and can answer panes until the
    // application is gone.
    HttpServer server;
    // The cookie is set before the request is sent, so the arrival of the POST proves that the
    // store has it. With path=/ it is also visible to /read.html.
    server.route("/set.html", "<script>document.cookie = 'private=1; max-age=3600; path=/';"
                              "fetch('/set', { method: 'POST', body: 'x' });</script>");
    // The body begins with the page's query, so each answer names the pane it came from.
    server.route("/read.html", "<script>fetch('/read', { method: 'POST', body: location.search + '=' + document.cookie });"
                               "</script>");
    ChromeApp t;
    unsigned version = 13;
    // The manager gets a function and not a number, so the steps below can change the system
    // version between two panes.
    t.shell->sidebar = SidebarBrowserManager::create([&version] { return version; });
    const SidebarBrowserBounds bounds{0, 0, 100, 100, true};
    auto ensure = [&](const velloro::framework::App& a, const char* tab, const std::string& page) {
        auto r = t.shell->sidebar->ensure(a, *t.shell, tab, bounds, server.url(page));
        EXPECT_TRUE(r) << r.error();
    };
    // Makes a step's condition. The path and the count are captured by value, because the
    // condition is polled long after this call has returned. The count covers all posts to the
    // path so far, hence 2 for the second reader.
    auto posted = [&](const char* path, std::size_t n) {
        return [&, path, n](const velloro::framework::App&) { return server.posts(path, n, 0).size() >= n; };
    };
    t.run({
        {[&](auto& a) { ensure(a, "private", "/set.html"); }, posted("/set", 1), "a private pane sets a cookie"},
        {[&](auto& a) {
             // Set before the pane is created, since that is when its store is chosen.
             version = identified_store_version;
             ensure(a, "identified", "/read.html?identified");
         },
         posted("/read", 1), "a pane of the identified store reads"},
        {[&](auto& a) {
             // Back to the older system with a new tab id, so that a new pane is created and not
             // the first one reused.
             version = 13;
             ensure(a, "private-2", "/read.html?private");
         },
         posted("/read", 2), "another private pane reads"},
    });
    // In a fixed order, since the second reader is opened after the first one's post has arrived.
    const auto reads = server.posts("/read", 2, 0);
    ASSERT_EQ(reads.size(), 2u);
    // "?identified", the "=" from the script and an empty cookie string: the private cookie did
    // not reach this store.
    EXPECT_EQ(reads[0], "?identified=");
    // "?private", "=" and the cookie "private=1": the two private panes share one store.
    EXPECT_EQ(reads[1], "?private=private=1");
}
