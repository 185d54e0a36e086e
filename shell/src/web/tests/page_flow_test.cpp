// The page flow of window main without a window: what each step does to the page state and which
// window operation it asks for.
#include <gtest/gtest.h>

#include "web/page_flow.hpp"

using namespace velloro::shell::web;
namespace flow = velloro::shell::web::page_flow;

namespace {

web_url::Url url(std::string_view text) { return *web_url::parse(text); }

const std::string login_text = "http://127.0.0.1:5173/?token=abc";

// The Ready event is built with a parsed login URL, so a test can imitate a restarted service by
// passing another token or port.
web_service::WebEvent ready(std::string_view login = login_text) {
    return web_service::web_event::Ready{web_service::WebReady{url(login), 10, 20, 30}};
}

// Any outcome other than a navigation gives an empty optional, so a wrong outcome shows as a
// failed comparison and does not throw.
std::optional<std::string> navigated(const flow::Outcome& outcome) {
    if (const auto* go = std::get_if<flow::outcome::Navigate>(&outcome)) return std::string(go->url.buffer());
    return std::nullopt;
}

View web_view() {
    // The two flags choose the first page: both false gives Loading, the first alone Idle and the
    // second alone Onboarding. Here the page is then overwritten to stand on the Web UI without
    // sending events.
    View view = View::initial(false, false, std::nullopt);
    view.page = page::Web{};
    view.web_login_url = url(login_text);
    return view;
}

}  // namespace

TEST(PageFlow, WebEventsMoveTheLoadingPageAndTheWebUi) {
    View view = View::initial(false, false, std::nullopt);
    // Both recovery fields are set beforehand to show that they are treated differently. Ready
    // lifts the give-up state but keeps the recorded terminations, as a service that keeps coming
    // back would otherwise reset the limit each time.
    view.recovery.gave_up = true;
    view.recovery.terminations.push_back(std::chrono::steady_clock::now());

    auto outcome = flow::apply_web_event(view, ready());
    EXPECT_EQ(navigated(outcome), login_text);
    EXPECT_EQ(view.page, Page(page::Web{}));
    EXPECT_EQ(view.web_login_url->buffer(), login_text);
    EXPECT_FALSE(view.recovery.gave_up);
    EXPECT_EQ(view.recovery.terminations.size(), 1u) << "a ready service keeps the count of terminations";

    outcome = flow::apply_web_event(view, web_service::web_event::Reconnecting{});
    ASSERT_TRUE(std::holds_alternative<flow::outcome::ShowLoading>(outcome));
    // The status appears both in the outcome, which tells the window what to show, and in the page
    // state, which later steps consult. The two must agree.
    EXPECT_EQ(std::get<flow::outcome::ShowLoading>(outcome).status, Status::Reconnecting);
    EXPECT_EQ(view.page, Page(page::Loading{Status::Reconnecting, std::nullopt}));
    EXPECT_EQ(view.web_login_url->buffer(), login_text) << "the login URL outlives the service";

    outcome = flow::apply_web_event(view, web_service::web_event::Failed{"velloro web failed: port busy"});
    EXPECT_EQ(std::get<flow::outcome::ShowLoading>(outcome).status, Status::Error);
    EXPECT_EQ(view.page, Page(page::Loading{Status::Error, "velloro web failed: port busy"}));

    // A new token is a new service: the window goes to the new page, also while already on the Web UI.
    EXPECT_EQ(navigated(flow::apply_web_event(view, ready("http://127.0.0.1:5173/?token=new"))),
              "http://127.0.0.1:5173/?token=new");
    // The previous event has already put the view on the Web UI, so this shows that a Ready event
    // navigates from there as well.
    EXPECT_EQ(navigated(flow::apply_web_event(view, ready("http://127.0.0.1:5174/?token=other"))),
              "http://127.0.0.1:5174/?token=other");
}

TEST(PageFlow, OnboardingAndIdlePagesIgnoreWebEvents) {
    for (bool tray : {true, false}) {
        // The two rounds start on the Idle page and on the Onboarding page, the two states in
        // which the service must not move the window.
        View view = View::initial(tray, !tray, std::nullopt);
        const Page before = view.page;
        for (const auto& event : {ready(), web_service::WebEvent(web_service::web_event::Reconnecting{}),
                                  web_service::WebEvent(web_service::web_event::Failed{"x"})}) {
            EXPECT_TRUE(std::holds_alternative<flow::outcome::Nothing>(flow::apply_web_event(view, event)));
            EXPECT_EQ(view.page, before);
            EXPECT_FALSE(view.web_login_url) << "not even the login URL changes";
        }
    }
}

TEST(PageFlow, RoutesWaitForTheWebUiAndOnlyTheLastOneIsApplied) {
    // Onboarding with a route: the Web start-up begins and the route waits.
    View view = View::initial(false, true, std::nullopt);
    // The route cannot be applied before a login URL exists. It is stored in the view and the plan
    // has no target, only the request to start the service.
    auto plan = flow::plan_show_main(view, true, "/?session=1", std::nullopt);
    EXPECT_TRUE(plan.start);
    EXPECT_FALSE(plan.target);
    EXPECT_EQ(view.pending_route, "/?session=1");
    // The caller carries out the start itself and records it this way. Without the change to
    // Loading, the next plan would ask for a second start.
    flow::begin_loading(view);
    plan = flow::plan_show_main(view, true, "/#room=2", std::nullopt);
    EXPECT_FALSE(plan.start) << "the start-up already runs";
    // The second route has replaced the first, so the address holds #room=2 and no session
    // parameter. Applying it also empties the stored route, so a later Ready event does not repeat
    // it.
    EXPECT_EQ(navigated(flow::apply_web_event(view, ready())), "http://127.0.0.1:5173/?token=abc#room=2");
    EXPECT_FALSE(view.pending_route);

    // A route that names the token is never applied.
    View loading = View::initial(false, false, "/?token=stolen");
    // The route is accepted into the view and refused when it is merged, which leaves the plain
    // login URL as the destination.
    EXPECT_EQ(navigated(flow::apply_web_event(loading, ready())), login_text);

    // Onboarding without a route only brings the window forward.
    View onboarding = View::initial(false, true, std::nullopt);
    plan = flow::plan_show_main(onboarding, true, std::nullopt, "velloro-app://localhost/onboarding.html");
    EXPECT_FALSE(plan.start);
    EXPECT_FALSE(plan.target);
    EXPECT_EQ(onboarding.page, Page(page::Onboarding{}));
}

TEST(PageFlow, ShowMainOnTheWebUi) {
    // A route leads to the login URL with that route merged in. Without a route the current
    // address decides: a Web UI page stays where it is, and a known address that is anything else
    // returns to the login URL. That includes a picture on the service's own origin. An unknown
    // address gives no target, so the window is not moved.
    const struct {
        std::optional<std::string> route;
        std::optional<std::string> current;
        std::optional<std::string> target;
    } cases[] = {
        {"/?session=9", std::nullopt, "http://127.0.0.1:5173/?session=9&token=abc"},
        {std::nullopt, "velloro-app://localhost/loading.html?status=starting&zoom=100", login_text},
        {std::nullopt, "http://127.0.0.1:5173/media/sample.png", login_text},
        // What a page's own navigation may leave: a blank page, the engine's error page for a host
        // that does not resolve, another site.
        {std::nullopt, "about:blank", login_text},
        {std::nullopt, "https://unresolvable.invalid/", login_text},
        {std::nullopt, "http://127.0.0.1:5174/", login_text},
        {std::nullopt, "http://127.0.0.1:5173/?token=abc", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        View view = web_view();
        const auto plan = flow::plan_show_main(view, true, c.route, c.current);
        EXPECT_FALSE(plan.start);
        EXPECT_EQ(plan.target ? std::optional<std::string>(plan.target->buffer()) : std::nullopt, c.target)
            << c.route.value_or("") << c.current.value_or("");
        // On the Web UI a route is applied at once, so it must not be stored and then used again
        // by the next Ready event.
        EXPECT_FALSE(view.pending_route);
    }
}

TEST(PageFlow, ShowMainFromIdleRemembersThePageForAFailedWindow) {
    View view = View::initial(true, false, std::nullopt);
    view.recovery.gave_up = true;
    // With false as the second argument the plan carries the page it replaced, so the caller can
    // put Idle back if the window cannot be created. The view itself has already moved on to
    // Loading.
    auto plan = flow::plan_show_main(view, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(plan.start);
    EXPECT_EQ(plan.replaced, Page(page::Idle{}));
    EXPECT_EQ(view.page, Page(page::Loading{Status::Starting, std::nullopt}));
    EXPECT_FALSE(view.recovery.gave_up);

    View existing = View::initial(true, false, std::nullopt);
    // With true there is no window creation that could fail, so no former page is handed back.
    plan = flow::plan_show_main(existing, true, std::nullopt, std::nullopt);
    EXPECT_TRUE(plan.start);
    EXPECT_FALSE(plan.replaced);
}

TEST(PageFlow, RetryOnlyAfterAnError) {
    View view = View::initial(false, false, std::nullopt);
    view.recovery.gave_up = true;
    // A retry is taken only on a loading page with the Error status. While starting it is refused,
    // and a refusal must leave the give-up state alone.
    EXPECT_FALSE(flow::take_retry(view)) << "starting";
    EXPECT_TRUE(view.recovery.gave_up);
    view.page = page::Loading{Status::Error, "failed"};
    // Taking the retry clears the give-up state, so the new attempt starts with recovery available
    // again.
    EXPECT_TRUE(flow::take_retry(view));
    EXPECT_FALSE(view.recovery.gave_up);
    view = web_view();
    EXPECT_FALSE(flow::take_retry(view));
}

TEST(PageFlow, OnboardingDropsTheRouteAndTheRecovery) {
    View view = View::initial(false, false, "/?x=1");
    view.recovery.gave_up = true;
    // As in plan_show_main, the second argument decides whether the former page is returned: false
    // gives the Loading page for a possible undo, and true gives nothing. The waiting route is
    // dropped, so it cannot surface when onboarding ends.
    EXPECT_EQ(flow::enter_onboarding(view, false), Page(page::Loading{}));
    EXPECT_EQ(view.page, Page(page::Onboarding{}));
    EXPECT_FALSE(view.pending_route);
    EXPECT_FALSE(view.recovery.gave_up);
    EXPECT_FALSE(flow::enter_onboarding(view, true));
}

TEST(PageFlow, EmbeddedPageAddresses) {
    // The page learns its status and zoom from the query, with the status in lower case and the
    // zoom as a plain percentage.
    EXPECT_EQ(flow::loading_url(Status::Reconnecting, 125).buffer(),
              "velloro-app://localhost/loading.html?status=reconnecting&zoom=125");
    EXPECT_EQ(flow::loading_url(Status::Error, 100).buffer(),
              "velloro-app://localhost/loading.html?status=error&zoom=100");
    EXPECT_EQ(flow::onboarding_url(90).buffer(), "velloro-app://localhost/onboarding.html?zoom=90");
}
