// The embedded pages in a real WebKitGTK view, served with their content security policy. The native page
// bridge is stood in for by a script that defines window.__velloroShell with scripted answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "page_view.hpp"

using nlohmann::json;

namespace {

// base is taken by value, so a shared state such as shell_en stays unchanged. Keys in changes
// replace those of base, and the others are kept.
json with(json base, const json& changes) {
    base.update(changes);
    return base;
}

// Records violations of the content security policy and the bridge calls of the page.
constexpr std::string_view probe_script = R"js(
window.__violations = [];
document.addEventListener("securitypolicyviolation", function (e) { window.__violations.push(e.violatedDirective); });
)js";

// A stand-in bridge: each operation answers from `answers` ({resolve: v}, {reject: "text"} or {pending: true}).
std::string bridge(const json& answers) {
    // The script is a function expression called at once with the answers as its JSON argument.
    // Each call is recorded before its answer is chosen, so rejected and pending calls appear in
    // __calls too. An operation that answers does not name resolves to null. An empty reject text
    // is passed on as a bare empty string, not as an Error, which lets a test reach the page's
    // fallback wording.
    return std::string(probe_script) + "window.__calls = [];\n(function (answers) {\n" + R"js(
  function op(name) {
    return function () {
      window.__calls.push([name].concat(Array.prototype.slice.call(arguments)));
      var a = answers[name] || { resolve: null };
      if (a.pending) return new Promise(function () {});
      if (a.reject !== undefined) return Promise.reject(a.reject === "" ? "" : new Error(a.reject));
      return Promise.resolve(a.resolve);
    };
  }
  window.__velloroShell = Object.freeze({
    getState: op("getState"), retry: op("retry"), openConsole: op("openConsole"),
    chooseSurface: op("chooseSurface"), openWebBrowser: op("openWebBrowser"), ensureWebAccess: op("ensureWebAccess")
  });
})js" + ")(" + answers.dump() + ");\n";
}

// text gives null when no element matches, which differs from the empty string of an empty
// element. shown is false when the element or an ancestor has the hidden attribute, and also when
// it has no layout box.
constexpr std::string_view helpers = R"js(
const $ = (s) => document.querySelector(s);
const text = (s) => ($(s) ? $(s).textContent.trim() : null);
const shown = (s) => { const e = $(s); return !!e && !e.closest("[hidden]") && e.getClientRects().length > 0; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
)js";

// Output that is not JSON, such as "error: timed out", is wrapped under "raw" instead of throwing.
// The expectations then fall back to their defaults, and the dump shows the text.
json run(page_view::PageView& view, std::string_view body) {
    const std::string out = view.run(std::string(helpers) + std::string(body));
    auto parsed = json::parse(out, nullptr, false);
    if (parsed.is_discarded()) return json{{"raw", out}};
    return parsed;
}

}  // namespace

TEST(LoadingPage, ShowsTheStatusFromTheQueryInEitherLanguage) {
    // The rows fix the rules of the query. With both given, state wins over status: reconnecting
    // beside error shows no error panel. An unknown status counts as starting and lang=fr as
    // English, while ZH_tw selects Chinese. preview=0 hides the preview bar. A message appears as
    // the hint, except with status=error, where the hint stays empty.
    const struct { std::string query, title, heading; bool error_panel, preview_bar; std::string hint; } cases[] = {
        {"?status=error&lang=en", "Velloro — Connection Error", "Unable to connect to Host", true, true, ""},
        {"?state=reconnecting&status=error&lang=zh-CN", "Velloro — 正在重连", "正在重新连接 Host", false, true, ""},
        {"?status=whatever&lang=en", "Velloro — Starting", "Starting Velloro", false, true, ""},
        {"?status=starting&lang=fr", "Velloro — Starting", "Starting Velloro", false, true, ""},
        {"?status=starting&lang=ZH_tw", "Velloro — 正在启动", "正在启动 Velloro", false, true, ""},
        {"?status=error&lang=en&preview=0", "Velloro — Connection Error", "Unable to connect to Host", true, false, ""},
        {"?status=starting&message=Port%20busy&lang=en", "Velloro — Starting", "Starting Velloro", false, true, "Port busy"},
        {"?status=error&message=Port%20busy&lang=en", "Velloro — Connection Error", "Unable to connect to Host", true, true,
         ""},
    };
    // One view serves all rows; each load replaces the document, so no window variables carry over
    // between rows.
    page_view::PageView view;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        ASSERT_TRUE(view.load("/loading.html" + c.query, std::string(probe_script)));
        const auto r = run(view, R"js(
            await sleep(30);
            return JSON.stringify({title: document.title, heading: text("#heading"), errorPanel: shown("#error-panel"),
              previewBar: shown("#preview-bar"), progress: shown("#progress"), hint: shown("#hint") ? text("#hint") : "",
              summary: text("#error-summary"), violations: window.__violations});
        )js");
        EXPECT_EQ(r.value("title", ""), c.title) << r.dump();
        EXPECT_EQ(r.value("heading", ""), c.heading);
        EXPECT_EQ(r.value("errorPanel", false), c.error_panel);
        // The progress display and the error panel exclude each other.
        EXPECT_EQ(r.value("progress", true), !c.error_panel);
        EXPECT_EQ(r.value("previewBar", false), c.preview_bar);
        // The default "?" matches no row, so a result without this field fails even where an empty
        // hint is expected.
        EXPECT_EQ(r.value("hint", "?"), c.hint);
        EXPECT_EQ(r["violations"], json::array());
    }
    // The error summary: the message, else in preview the sample error.
    ASSERT_TRUE(view.load("/loading.html?status=error&lang=en"));
    // This load passes no script, which also removes the probe, so window.__violations does not
    // exist here and must not be read.
    EXPECT_EQ(run(view, "return JSON.stringify(text('#error-summary'));"),
              "Host failed to become ready within 15s: port 4400 is already in use (EADDRINUSE).");
    ASSERT_TRUE(view.load("/loading.html?status=error&message=Port%20busy&lang=en"));
    EXPECT_EQ(run(view, "return JSON.stringify(text('#error-summary'));"), "Port busy");
}

TEST(LoadingPage, FollowsTheShellStateAndReportsFailedActions) {
    page_view::PageView view;
    // The & after abc123 ends the token value, so the test can show that redaction stops there and
    // keeps x=1.
    const json error_state = {{"status", "error"}, {"message", "Host exited: token=abc123&x=1"}, {"locale", "en-US"},
                              {"version", "0.49.1"}, {"platform", "linux"}};

    // The shell's state replaces the query's; the report link carries it without the token.
    ASSERT_TRUE(view.load("/loading.html?status=starting",
                          bridge({{"getState", {{"resolve", error_state}}}, {"retry", {{"reject", "launcher busy"}}},
                                  {"openConsole", {{"reject", ""}}}})));
    // The first wait gives the getState promise time to reach the page. Both buttons write to the
    // same #feedback element, so the retry text must be read before the console button is clicked.
    auto r = run(view, R"js(
        await sleep(100);
        const before = {heading: text("#heading"), summary: text("#error-summary"), previewBar: shown("#preview-bar"),
          report: new URL($("#report").href)};
        $("#retry").click();
        await sleep(50);
        const retry = text("#feedback");
        $("#console").click();
        await sleep(50);
        return JSON.stringify({heading: before.heading, summary: before.summary, previewBar: before.previewBar,
          title: before.report.searchParams.get("title"), body: before.report.searchParams.get("body"),
          retry: retry, console: text("#feedback"), role: $("#feedback").getAttribute("role"), calls: window.__calls,
          violations: window.__violations});
    )js");
    EXPECT_EQ(r.value("heading", ""), "Unable to connect to Host") << r.dump();
    // The page itself shows the message unchanged; only the report link below has the token
    // replaced.
    EXPECT_EQ(r.value("summary", ""), "Host exited: token=abc123&x=1");
    // The default is the opposite of what is expected, so a result without the field fails.
    EXPECT_FALSE(r.value("previewBar", true));
    EXPECT_EQ(r.value("title", ""), "[Bug] Host exited: token=[redacted]&x=1");
    const std::string body = r.value("body", "");
    // The newlines are part of the match: the message must stand alone inside its fenced block.
    EXPECT_NE(body.find("```text\nHost exited: token=[redacted]&x=1\n```"), std::string::npos) << body;
    // The shell gave the version as 0.49.1, and the report adds the v.
    EXPECT_NE(body.find("- Velloro: v0.49.1\n- Platform: linux\n- Entry: native-shell\n"), std::string::npos) << body;
    EXPECT_EQ(r.value("retry", ""), "Retry failed: launcher busy");
    // The bridge rejected openConsole with an empty text, so the page supplies its own reason
    // after the prefix.
    EXPECT_EQ(r.value("console", ""), "Could not open diagnostic console: The desktop shell did not respond.");
    EXPECT_EQ(r.value("role", ""), "alert");
    // The page asks for the state before either button is clicked.
    EXPECT_EQ(r["calls"][0], json::array({"getState"}));
    EXPECT_EQ(r["violations"], json::array());

    // A failed getState leaves status and message as they were.
    ASSERT_TRUE(view.load("/loading.html?status=reconnecting&message=waiting&lang=en",
                          bridge({{"getState", {{"reject", "no shell"}}}})));
    r = run(view, R"js(
        await sleep(100);
        return JSON.stringify({heading: text("#heading"), hint: text("#hint"), calls: window.__calls.length});
    )js");
    // The query said reconnecting and the rejected getState brought nothing, so the query's
    // heading and message stand.
    EXPECT_EQ(r.value("heading", ""), "Reconnecting to Host") << r.dump();
    EXPECT_EQ(r.value("hint", ""), "waiting");
    // A lower bound only, so the page may ask more than once within the wait.
    EXPECT_GE(r.value("calls", 0), 1);
}

TEST(OnboardingPage, CardsFollowTheInstalledFlagAndTheShellAnswers) {
    page_view::PageView view;

    // Without the official app the card is disabled and a click does nothing.
    ASSERT_TRUE(view.load("/onboarding.html?installed=false&lang=en",
                          bridge({{"getState", {{"resolve", {{"codexDesktopInstalled", false}, {"locale", "en"}}}}}})));
    // Query and shell agree here that the app is not installed, so this case does not tell which
    // of them wins. The click is made by script on the disabled card, and the wait after it would
    // let a wrongly sent call show up in the list.
    auto r = run(view, R"js(
        await sleep(80);
        const card = $('.card[data-surface="codex-desktop"]');
        card.click();
        await sleep(30);
        return JSON.stringify({heading: text("#heading"), unavailable: card.classList.contains("is-unavailable"),
          note: shown("#codex-unavailable") ? text("#codex-unavailable") : "", pending: card.classList.contains("is-pending"),
          calls: window.__calls.map((c) => c[0]), previewBar: shown("#preview-bar"), violations: window.__violations});
    )js");
    EXPECT_EQ(r.value("heading", ""), "Choose how to open") << r.dump();
    EXPECT_TRUE(r.value("unavailable", false));
    EXPECT_EQ(r.value("note", ""), "Codex Desktop was not detected on this device");
    EXPECT_FALSE(r.value("pending", true));
    // The whole list is compared, which proves that the click sent no chooseSurface.
    EXPECT_EQ(r["calls"], json::array({"getState"}));
    // The bridge answers here, so the page is not in preview.
    EXPECT_FALSE(r.value("previewBar", true));
    EXPECT_EQ(r["violations"], json::array());

    // A failed choice shows its error; the remembered flag from the query is sent.
    ASSERT_TRUE(view.load("/onboarding.html?remember=1",
                          bridge({{"getState", {{"resolve", {{"codexDesktopInstalled", true}, {"locale", "en_US"}}}}},
                                  {"chooseSurface", {{"reject", "Codex Desktop is not installed / 未安装官方 Codex Desktop"}}}})));
    r = run(view, R"js(
        await sleep(80);
        $('.card[data-surface="codex-desktop"]').click();
        await sleep(50);
        return JSON.stringify({banner: text("#banner-text"), kind: $("#banner").getAttribute("data-kind"),
          footnote: text("#footnote"), report: new URL($("#banner-report").href).searchParams.get("body"),
          calls: window.__calls});
    )js");
    // The shell's text follows the page's prefix unchanged, in both of its languages, although the
    // locale en_US selects English.
    EXPECT_EQ(r.value("banner", ""), "Could not open selection: Codex Desktop is not installed / 未安装官方 Codex Desktop")
        << r.dump();
    EXPECT_EQ(r.value("kind", ""), "error");
    // This wording depends on remember=1 in the query.
    EXPECT_EQ(r.value("footnote", ""), "Opens directly next time; switch anytime from the system tray");
    // The entry names the surface that was chosen; on the loading page it is native-shell.
    EXPECT_NE(r.value("report", "").find("- Entry: codex-desktop\n"), std::string::npos);
    // Index 0 is getState. The true at the end is the remember flag, taken from the query.
    EXPECT_EQ(r["calls"][1], json::array({"chooseSurface", "codex-desktop", true}));

    // A known login URL is copied without asking the shell; the Web card opens the browser.
    const json running = {{"codexDesktopInstalled", true}, {"locale", "zh-CN"}, {"webRunning", true},
                          {"webUrl", "http://127.0.0.1:5000/"}, {"webLoginUrl", "http://127.0.0.1:5000/?token=t"}};
    ASSERT_TRUE(view.load("/onboarding.html",
                          bridge({{"getState", {{"resolve", running}}},
                                  {"openWebBrowser", {{"resolve", {{"webUrl", "http://127.0.0.1:5000/"},
                                                                   {"webLoginUrl", "http://127.0.0.1:5000/?token=t"}}}}}})));
    // The copy label is read before the Web card is clicked, so it shows the result of the copy
    // alone.
    r = run(view, R"js(
        await sleep(80);
        const status = text("#web-status");
        $("#copy-link").click();
        await sleep(50);
        const copied = text("#copy-label");
        $('.card[data-surface="web"]').click();
        await sleep(50);
        return JSON.stringify({status: status, copied: copied, banner: text("#banner-text"),
          calls: window.__calls.map((c) => c[0])});
    )js");
    EXPECT_EQ(r.value("status", ""), "运行中") << r.dump();
    EXPECT_EQ(r.value("copied", ""), "已复制");
    EXPECT_EQ(r.value("banner", ""), "已在系统默认浏览器中打开本机 Web。");
    // The list has no ensureWebAccess: the login URL from getState was enough for the copy, and
    // only the click on the Web card called the shell again.
    EXPECT_EQ(r["calls"], json::array({"getState", "openWebBrowser"}));
}

TEST(OnboardingPage, KeepsNoInsetForWindowButtonsThatOnlyMacOsDrawsInsideThePage) {
    page_view::PageView view;
    ASSERT_TRUE(view.load("/onboarding.html", bridge({})));
    const auto r = run(view, R"js(
        // The page bridge marks the root as it does in the program.
        document.documentElement.setAttribute("data-platform", "darwin");
        await sleep(50);
        return JSON.stringify({padding: getComputedStyle(document.querySelector("header.topbar")).paddingLeft});
    )js");
    // Computed lengths are given in pixels, so the text compares exactly; a change of the top
    // bar's padding in the style sheet must be made here too.
    EXPECT_EQ(r.value("padding", ""), "18px") << "the top bar's own padding, no inset: " << r.dump();
}

TEST(OnboardingPage, TheHubAnimatesOnlyWhileTheWindowIsShown) {
    // A wave starts with a pulse of the hub (broadcast) or a flash of its source card (relay).
    const std::string recorder = std::string(probe_script) + R"js(
window.__waves = [];
// The pointer of the shared display may rest where a card appears, and hovering a card starts a wave
// at once: keep hovers from the page, which this test does not drive.
window.addEventListener("pointerenter", function (e) { e.stopImmediatePropagation(); }, true);
document.addEventListener("DOMContentLoaded", function () {
  new MutationObserver(function (records) {
    if (records.some(function (m) { return m.target.matches(".hub.is-pulsing, .card.is-flashing"); }))
      window.__waves.push(performance.now());
  }).observe(document.getElementById("stage"), {attributes: true, attributeFilter: ["class"], subtree: true});
});
)js";
    page_view::PageView view;
    // The recorder runs at document start, before #stage exists, so it waits for DOMContentLoaded
    // to attach its observer.
    ASSERT_TRUE(view.load("/onboarding.html?lang=en", recorder));
    // The hidden flag is set before the event is sent, so a listener that reads the flag sees the
    // new value. The 50 ms after hiding let a change already under way finish uncounted; the next
    // 2900 ms must then bring no wave. Both polling loops give up after 5 seconds. Without a wave
    // the rounded value is NaN, which JSON writes as null, and reading it as a number throws and
    // fails the test.
    const auto r = run(view, R"js(
        const started = performance.getEntriesByType("navigation")[0].domInteractive;
        while (window.__waves.length === 0 && performance.now() - started < 5000) await sleep(20);
        // From the navigation's start: the page's own script, which schedules the first wave, may run
        // well before domInteractive on a loaded machine.
        const first = window.__waves[0];
        window.__velloroWindowHidden = true;
        window.dispatchEvent(new CustomEvent("velloro:window-hidden-change", {detail: {hidden: true}}));
        await sleep(50);
        const hiddenAt = window.__waves.length;
        await sleep(2900);
        const whileHidden = window.__waves.length - hiddenAt;
        window.__velloroWindowHidden = false;
        window.dispatchEvent(new CustomEvent("velloro:window-hidden-change", {detail: {hidden: false}}));
        const shownAt = performance.now();
        while (!window.__waves.some((t) => t > shownAt) && performance.now() - shownAt < 5000) await sleep(20);
        return JSON.stringify({first: Math.round(first), whileHidden: whileHidden,
          resumed: Math.round(window.__waves.find((t) => t > shownAt) - shownAt)});
    )js");
    // Only the lower bound is checked, since a loaded machine may start the first wave later.
    EXPECT_GE(r.value("first", 0), 880) << r.dump();
    // The default -1 keeps an absent count from passing as zero.
    EXPECT_EQ(r.value("whileHidden", -1), 0);
    // After the window is shown again, a wave must come, but not at once: at least 240 ms later.
    EXPECT_GE(r.value("resumed", 0), 240);
}

TEST(SharedScript, LocalesStatesAndIssueLinks) {
    page_view::PageView view;
    ASSERT_TRUE(view.load("/loading.html?preview=0"));
    // The long error has 590 x characters and a tail of 20, so 610 in all, which is over both
    // limits checked below. The backslash sequences inside the raw string are read by JavaScript,
    // not by C++.
    const auto r = run(view, R"js(
        const ui = window.VelloroShellUI;
        const locales = ["zh", " ZH-tw ", "zh_HK", "zhx", "en-US", "", 42, null].map(ui.normalizeLocale);
        const long = "x".repeat(590) + " token=SECRET&keep=1";
        const url = new URL(ui.buildIssueUrl({error: long, version: "v1.2.3", platform: "Win32"}));
        const body = url.searchParams.get("body");
        const error = body.split("```text\n")[1].split("\n```")[0];
        const empty = new URL(ui.buildIssueUrl({}));
        const state = ui.normalizeState({status: "bogus", version: "  ", locale: " zh-CN ", webRunning: "yes"},
                                         {version: "0.1", status: "error"});
        return JSON.stringify({locales: locales, errorLength: error.length, errorEnd: error.slice(-1),
          title: url.searchParams.get("title"), windows: body.includes("%USERPROFILE%\\.velloro\\diagnostics\\launcher-startup-v1.json"),
          version: body.includes("- Velloro: v1.2.3\n"), emptyTitle: empty.searchParams.get("title"),
          emptyBody: empty.searchParams.get("body"), state: state,
          format: [ui.formatError(new Error(" boom "), "f"), ui.formatError("  ", "f"), ui.formatError(" text ", "f"),
                   ui.formatError({message: 3}, "f")]});
    )js");
    // After trimming and ignoring case, a text that starts with zh becomes zh-CN, even "zhx".
    // Everything else, including the empty string, a number and null, becomes en.
    EXPECT_EQ(r["locales"], json::parse(R"(["zh-CN","zh-CN","zh-CN","en","en","en","en","en"])")) << r.dump();
    // The error in the body is cut to 500 characters, and the ellipsis counts as one of them.
    EXPECT_EQ(r.value("errorLength", 0), 500);
    EXPECT_EQ(r.value("errorEnd", ""), "…");
    // The title's limit is 80 after the prefix: 79 characters and the ellipsis.
    EXPECT_EQ(r.value("title", ""), "[Bug] " + std::string(79, 'x') + "…");
    // The platform Win32 selects the Windows form of the diagnostics path; the empty call below
    // gets the home-directory form.
    EXPECT_TRUE(r.value("windows", false));
    // A version that already starts with v does not get a second one.
    EXPECT_TRUE(r.value("version", false));
    EXPECT_EQ(r.value("emptyTitle", ""), "[Bug] Velloro launch error");
    const std::string empty_body = r.value("emptyBody", "");
    EXPECT_NE(empty_body.find("```text\n(none)\n```"), std::string::npos) << empty_body;
    // Without an entry the line is left out, not written with an empty value.
    EXPECT_EQ(empty_body.find("- Entry:"), std::string::npos);
    EXPECT_NE(empty_body.find("- Diagnostics file: `~/.velloro/diagnostics/launcher-startup-v1.json`"), std::string::npos);
    // The second argument fills what the first leaves unusable: the unknown status becomes error
    // and the blank version 0.1. The locale is trimmed. "yes" is not a boolean, so webRunning is
    // false. Fields that neither argument gives get defaults: true for codexDesktopInstalled,
    // empty for the texts.
    EXPECT_EQ(r["state"], json::parse(R"({"codexDesktopInstalled":true,"status":"error","webRunning":false,
        "locale":"zh-CN","version":"0.1","platform":"","message":"","webUrl":"","webLoginUrl":""})"));
    // An Error gives its trimmed message and a text is trimmed as well. A blank text, or an object
    // whose message is not a string, gives the fallback "f".
    EXPECT_EQ(r["format"], json::parse(R"(["boom","f","text","f"])"));
}

TEST(SharedScript, TokenValuesAreRedactedUpToTheirDelimiters) {
    page_view::PageView view;
    ASSERT_TRUE(view.load("/loading.html?preview=0"));
    // errorOf reads the text back out of the fenced block of the issue body, so the test sees what
    // a report would really contain.
    const auto r = run(view, R"js(
        const ui = window.VelloroShellUI;
        const errorOf = (e) => new URL(ui.buildIssueUrl({error: e})).searchParams.get("body").split("```text\n")[1].split("\n```")[0];
        return JSON.stringify(["a TOKEN=x1 b", "u?token=abc#frag", "(token=abc) 'token=q'z", "token=\"v\" Token=w&k=2"].map(errorOf));
    )js");
    // The key keeps its case, as in TOKEN, and only the value is replaced. A space, #, a closing
    // parenthesis or a single quote ends the value and stays in the text, as & does.
    EXPECT_EQ(r, json::parse(R"(["a TOKEN=[redacted] b", "u?token=[redacted]#frag", "(token=[redacted]) 'token=[redacted]'z",
        "token=[redacted]\"v\" Token=[redacted]&k=2"])"));
}

TEST(EmbeddedPages, ThePolicyBlocksInlineScript) {
    page_view::PageView view;
    ASSERT_TRUE(view.load("/onboarding.html?lang=en", std::string(probe_script)));
    // clean is a copy made before the inline script is added, because the recorded array keeps
    // growing. The second wait is needed since violation events are delivered later, not during
    // appendChild.
    const auto r = run(view, R"js(
        await sleep(30);
        const clean = window.__violations.slice();
        window.__inlineRan = false;
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true;";
        document.body.appendChild(s);
        await sleep(30);
        return JSON.stringify({clean: clean, ran: window.__inlineRan, violations: window.__violations,
          ui: typeof window.VelloroShellUI, hero: getComputedStyle(document.querySelector(".hero")).backgroundImage});
    )js");
    // The page's own scripts and styles cause no violation under the policy.
    EXPECT_EQ(r["clean"], json::array()) << r.dump();
    EXPECT_FALSE(r.value("ran", true));
    // Exactly the one that the added script caused.
    EXPECT_EQ(r["violations"].size(), 1u);
    // The shared script did load, so the policy blocks the inline script without stopping the
    // page's own files.
    EXPECT_EQ(r.value("ui", ""), "object");
    // Only the start of the file name is compared, so the rest of it may change.
    EXPECT_NE(r.value("hero", "").find("cove-otter-"), std::string::npos);
}

// Screenshots for a person to look at: set VELLORO_PAGE_SNAPSHOTS to a directory.
TEST(EmbeddedPages, Snapshots) {
    const char* dir = std::getenv("VELLORO_PAGE_SNAPSHOTS");
    // An ordinary run skips this test, so it writes no images unless asked to.
    if (!dir) GTEST_SKIP() << "VELLORO_PAGE_SNAPSHOTS not set";
    std::filesystem::create_directories(dir);
    const json shell_en = {{"codexDesktopInstalled", true}, {"locale", "en"}, {"version", "0.49.1"}, {"platform", "linux"}};
    const json shell_zh = {{"codexDesktopInstalled", true}, {"locale", "zh-CN"}, {"version", "0.49.1"}, {"platform", "linux"}};
    // Rows that give no size use 1140 by 800, the same as the view's default window. A null state
    // means no bridge, so the page shows its preview. after is JavaScript run before the picture
    // is taken; it can use $ and sleep because run puts the helpers in front of it.
    const struct { std::string name, url; json state; std::string after; int width = 1140, height = 800; } shots[] = {
        {"loading-starting-en", "/loading.html?status=starting&theme=light", shell_en, ""},
        {"loading-starting-zh-dark", "/loading.html?status=starting&theme=dark", shell_zh, ""},
        {"loading-error-en", "/loading.html?status=error&theme=light", with(shell_en, {{"status", "error"},
            {"message", "The desktop Web service did not become ready within 45 s."}}), ""},
        {"loading-error-zh-dark", "/loading.html?status=error&theme=dark", with(shell_zh, {{"status", "error"},
            {"message", "Web 服务在 45 秒内未就绪。"}}), "$('#retry').click();"},
        {"loading-preview-en", "/loading.html?status=error&lang=en&theme=light", nullptr, ""},
        {"onboarding-en", "/onboarding.html?theme=light", shell_en, ""},
        {"onboarding-zh", "/onboarding.html?theme=light", shell_zh, ""},
        {"onboarding-en-dark", "/onboarding.html?theme=dark", shell_en, ""},
        {"onboarding-zh-dark-running", "/onboarding.html?theme=dark&remember=1",
         with(shell_zh, {{"webRunning", true}, {"webUrl", "http://127.0.0.1:5000/"}}), ""},
        {"onboarding-preview-missing-en", "/onboarding.html?installed=false&lang=en&theme=light", nullptr,
         "$('.card[data-surface=\"native-shell\"]').click(); await sleep(600);"},
        {"onboarding-narrow-zh", "/onboarding.html?theme=light", shell_zh, "", 620, 800},
        {"loading-error-smallest-en", "/loading.html?status=error&theme=light", with(shell_en, {{"status", "error"},
            {"message", "The desktop Web service did not become ready within 45 s."}}), "", 400, 320},
    };
    page_view::PageView view;
    for (const auto& s : shots) {
        // With a bridge, retry is rejected, so the row that clicks it pictures the failed action's
        // feedback.
        const std::string script = s.state.is_null() ? std::string(probe_script)
                                                     : bridge({{"getState", {{"resolve", s.state}}},
                                                               {"retry", {{"reject", "launcher busy"}}}});
        // Resized before the load, so the page starts at its final size instead of being laid out
        // twice.
        view.resize(s.width, s.height);
        ASSERT_TRUE(view.load(s.url, script));
        // The waits before and after the row's own script let the page settle; the returned text
        // only satisfies run and is ignored.
        run(view, "await sleep(250); " + s.after + " await sleep(150); return '1';");
        // An expectation, not an assertion, so one failed picture does not stop the rest.
        EXPECT_TRUE(view.snapshot(std::string(dir) + "/" + s.name + ".png")) << s.name;
    }
}
