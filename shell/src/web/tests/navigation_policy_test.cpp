/*
 * Rows of URLs and page states go through three pieces of policy: where the main window may
 * navigate, what to do when the web content terminates, and what a preview window is called and
 * may load. Page state and login URL travel together in a View, while the preview functions take
 * plain strings and the login URL. The recovery test threads one WebContentRecovery object through
 * successive calls with time passed in by hand, so its calls depend on their order. The table rows
 * elsewhere are independent of each other.
 */
#include <gtest/gtest.h>

#include "chrome/preview_window.hpp"
#include "web/navigation_policy.hpp"

namespace shell = velloro::shell::web;
namespace page = velloro::shell::web::page;
namespace recovery = velloro::shell::web::web_content_recovery;
namespace preview = velloro::shell::chrome::preview_window;
using shell::NavigationDecision;
using Kind = shell::NewWindowAction::Kind;

namespace {

// The login URL tells the policy which origin is the Web UI. It is filled in for the loading,
// onboarding and idle views too, so a Deny for them comes from the page state and not from a
// missing login.
shell::View view_of(shell::Page p, bool with_login = true) {
    shell::View v;
    v.page = std::move(p);
    if (with_login) v.web_login_url = shell::web_url::parse("http://127.0.0.1:5173/?token=abc");
    return v;
}

}  // namespace

TEST(NavigationPolicy, ThePageStateDecidesWhereTheMainWindowMayGo) {
    const auto web = view_of(page::Web{});
    const auto loading = view_of(page::Loading{});
    const auto onboarding = view_of(page::Onboarding{});
    const auto idle = view_of(page::Idle{});
    // Rows come in pairs that change one thing. The same Web UI address is allowed on the Web page
    // and denied while loading, and the same embedded page is allowed or denied by whether it
    // belongs to the current state. An outside https address goes to the external browser in both
    // states tried.
    const struct {
        const shell::View* view;
        std::string_view url;
        NavigationDecision decision;
    } cases[] = {
        {&web, "http://127.0.0.1:5173/settings", NavigationDecision::AllowWebUi},
        {&loading, "http://127.0.0.1:5173/", NavigationDecision::Deny},
        {&web, "http://127.0.0.1:5173/media/a.png", NavigationDecision::AllowPreview},
        {&onboarding, "http://127.0.0.1:5173/media/a.png", NavigationDecision::Deny},
        {&web, "https://example.com/", NavigationDecision::OpenExternal},
        {&loading, "https://example.com/", NavigationDecision::OpenExternal},
        {&loading, "velloro-app://localhost/loading.html?status=error", NavigationDecision::Allow},
        {&loading, "velloro-app://localhost/onboarding.html", NavigationDecision::Deny},
        {&onboarding, "velloro-app://localhost/onboarding.html", NavigationDecision::Allow},
        {&onboarding, "velloro-app://localhost/loading.html", NavigationDecision::Deny},
        {&web, "velloro-app://localhost/loading.html", NavigationDecision::Deny},
        {&idle, "about:blank", NavigationDecision::Allow},
        {&web, "about:blank", NavigationDecision::Deny},
        {&web, "mailto:a@b", NavigationDecision::Deny},
        {&web, "not a url", NavigationDecision::Deny},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::navigation_for(*c.view, c.url), c.decision) << c.url;

    // A new window is judged more strictly than a navigation: /settings may load in the main
    // window, yet asking for it in a new window is denied, while the root address is sent to the
    // main window instead.
    EXPECT_EQ(shell::new_window_action_for(web, "http://127.0.0.1:5173/").kind, Kind::NavigateMain);
    EXPECT_EQ(shell::new_window_action_for(loading, "http://127.0.0.1:5173/").kind, Kind::Deny);
    EXPECT_EQ(shell::new_window_action_for(web, "http://127.0.0.1:5173/media/clip.mp4").kind, Kind::OpenPreview);
    EXPECT_EQ(shell::new_window_action_for(web, "http://127.0.0.1:5173/settings").kind, Kind::Deny);
    EXPECT_EQ(shell::new_window_action_for(web, "https://example.com/").kind, Kind::OpenExternal);
    // A preview action carries the login URL along, because classify_preview_navigation later
    // needs it to tell the service's own origin from an outside site.
    auto action = shell::new_window_action_for(web, "blob:http://127.0.0.1:5173/1");
    EXPECT_EQ(action.kind, Kind::OpenPreview);
    ASSERT_TRUE(action.web_login_url);
    EXPECT_EQ(action.web_login_url->buffer(), "http://127.0.0.1:5173/?token=abc");
}

TEST(WebContentRecovery, ReloadsThreeTimesAMinuteThenGivesUp) {
    using namespace std::chrono_literals;
    const auto login = shell::web_url::parse("http://127.0.0.1:5173/?token=abc");
    const std::optional<std::string> web_ui = "http://127.0.0.1:5173/settings";
    shell::web_content_recovery::WebContentRecovery r;
    // A fixed time point makes the ages of terminations exact and spares the test from waiting.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    // Terminations at 0, 1 and 2 seconds are each answered with a reload, which uses up the
    // allowance for the minute.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::holds_alternative<recovery::action::ReloadActive>(
            recovery::decide(r, page::Web{}, login, web_ui, t0 + i * 1s)));
    // At 59 seconds the oldest termination is still less than a minute old, so this is the fourth
    // within the window.
    auto fourth = recovery::decide(r, page::Web{}, login, web_ui, t0 + 59s);
    ASSERT_TRUE(std::holds_alternative<recovery::action::GiveUp>(fourth));
    EXPECT_EQ(std::get<recovery::action::GiveUp>(fourth).text, recovery::give_up_text);
    // Given up, a further termination reloads the error page and counts nothing.
    const auto counted = r.terminations.size();
    // This is the page the window shows after giving up. Its status must come back in the reload
    // action, or the reloaded page would lose its error state.
    const auto error_page = page::Loading{shell::Status::Error, std::string(recovery::give_up_text)};
    auto after = recovery::decide(r, error_page, login, std::nullopt, t0 + 59s);
    ASSERT_TRUE(std::holds_alternative<recovery::action::ReloadLoading>(after));
    EXPECT_EQ(std::get<recovery::action::ReloadLoading>(after).status, shell::Status::Error);
    EXPECT_EQ(r.terminations.size(), counted);
    // Clearing lifts the give-up state as well as the count. That is why t0 works again here,
    // although later times were already passed in.
    r.clear();
    EXPECT_TRUE(std::holds_alternative<recovery::action::ReloadActive>(recovery::decide(r, page::Web{}, login, web_ui, t0)));

    // After a minute of quiet the count starts again.
    shell::web_content_recovery::WebContentRecovery quiet;
    // At 61 seconds these three terminations are 61, 60 and 59 seconds old. The reload is granted
    // although the last one is still inside the minute, so the older ones leaving is enough.
    for (int i = 0; i < 3; ++i) (void)recovery::decide(quiet, page::Web{}, login, web_ui, t0 + i * 1s);
    EXPECT_TRUE(std::holds_alternative<recovery::action::ReloadActive>(
        recovery::decide(quiet, page::Web{}, login, web_ui, t0 + 61s)));

    shell::web_content_recovery::WebContentRecovery fresh;
    // An idle page has no content worth bringing back, so its termination is ignored and must not
    // use up the allowance.
    EXPECT_TRUE(std::holds_alternative<recovery::action::Ignore>(recovery::decide(fresh, page::Idle{}, login, web_ui, t0)));
    EXPECT_TRUE(fresh.terminations.empty());
    // The address is on the Web UI's origin but names a picture, which is a preview path and not a
    // Web UI page. Reloading it would keep the main window on the picture, so the login URL is
    // restored instead.
    auto restore = recovery::decide(fresh, page::Web{}, login, std::string("http://127.0.0.1:5173/a.png"), t0);
    ASSERT_TRUE(std::holds_alternative<recovery::action::RestoreLogin>(restore));
    // Without a login URL there is nothing to navigate to, so the service itself has to be started
    // again.
    EXPECT_TRUE(std::holds_alternative<recovery::action::RestartWeb>(recovery::decide(fresh, page::Web{}, std::nullopt, std::nullopt, t0)));
    // The time is 70 seconds on so that the two terminations handled at t0 have aged out and the
    // limit cannot influence the result.
    auto loading = recovery::decide(fresh, page::Loading{shell::Status::Reconnecting, std::nullopt}, login, std::nullopt, t0 + 70s);
    ASSERT_TRUE(std::holds_alternative<recovery::action::ReloadLoading>(loading));
    EXPECT_EQ(std::get<recovery::action::ReloadLoading>(loading).status, shell::Status::Reconnecting);
    EXPECT_TRUE(std::holds_alternative<recovery::action::ReloadOnboarding>(
        recovery::decide(fresh, page::Onboarding{}, login, std::nullopt, t0 + 70s)));
}

TEST(PreviewWindow, TitlesNameTheFile) {
    // The name is the last segment of the decoded path parameter or of the URL path. Slash and
    // backslash both separate, and trailing separators are skipped, so a/b// gives b. A name of
    // 100 letters is cut to 80. Bytes that are not UTF-8 stay escaped, as in bad%FF.png. Names
    // with nothing printable, and addresses without a usable name, fall back to the general title,
    // which is Chinese for zh in any letter case.
    const struct {
        std::string url, locale, title;
    } cases[] = {
        {"http://127.0.0.1:5/api/file?path=%2FUsers%2Fme%2Freport.pdf", "en", "report.pdf — Velloro"},
        {"http://127.0.0.1:5/api/workspace-file/media?path=a/b//", "en", "b — Velloro"},
        {"http://127.0.0.1:5/api/file?path=C:%5Cdir%5Cshot.png", "en", "shot.png — Velloro"},
        {"http://127.0.0.1:5/api/file?other=1", "en", "Image Preview — Velloro"},
        {"http://127.0.0.1:5/media/caf%C3%A9.png", "en", "café.png — Velloro"},
        {"http://127.0.0.1:5/media/bad%FF.png", "en", "bad%FF.png — Velloro"},
        {"http://127.0.0.1:5/media/" + std::string(100, 'x'), "en", std::string(80, 'x') + " — Velloro"},
        {"http://127.0.0.1:5/media/%01%02", "en", "Image Preview — Velloro"},
        {"http://127.0.0.1:5/media/..", "ZH-cn", "图片预览 — Velloro"},
        {"http://127.0.0.1:5/api/velloro/groups/image?path=x.png", "en", "Image Preview — Velloro"},
        {"blob:http://127.0.0.1:5/1", "zh", "图片预览 — Velloro"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview::title_for(c.url, c.locale), c.title) << c.url;
}

TEST(PreviewWindow, KeepsToItsOwnUrl) {
    const auto login = velloro::shell::web::web_url::parse("http://127.0.0.1:5/?token=abc");
    const std::string own = "http://127.0.0.1:5/media/a.png";
    using P = preview::PreviewNavigation;
    EXPECT_EQ(preview::classify_preview_navigation(own, own, login), P::AllowInPreview);
    EXPECT_EQ(preview::classify_preview_navigation("about:blank", own, login), P::AllowInPreview);
    // Sharing the origin is not enough: another picture from the same service is blocked, since a
    // preview stays on the one address it was opened for.
    EXPECT_EQ(preview::classify_preview_navigation("http://127.0.0.1:5/media/b.png", own, login), P::Block);
    EXPECT_EQ(preview::classify_preview_navigation("velloro-app://localhost/loading.html", own, login), P::Block);
    EXPECT_EQ(preview::classify_preview_navigation("https://example.com/", own, login), P::OpenExternally);
    EXPECT_EQ(preview::classify_preview_navigation("file:///etc/passwd", own, login), P::Block);
    EXPECT_TRUE(preview::is_preview_label("preview-1"));
    // A label shorter than the prefix must be refused without reading past its end.
    EXPECT_FALSE(preview::is_preview_label("previe"));
    EXPECT_FALSE(preview::is_preview_label("main"));
}
