// page_flow.hpp — how window "main" follows the user and the Web service: the loading page while the
// service starts, reconnects or has failed, the Web UI (with a waiting host route) once it is live, and
// the retry of the loading page. The steps on the page state alone (namespace page_flow) change the
// `View` and say which window operation follows; the operations on the window run on the main thread
// and release the lock before they touch the window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <velloro/framework/app.hpp>

#include "web/view.hpp"
#include "web/web_service.hpp"

namespace velloro::shell::web {

// Loads `url` into webview "main", when it exists.
void navigate(const framework::App& app, const web_url::Url& url);
// The loading page with the status and the current zoom in its query.
void navigate_loading(const framework::App& app, Status status);
void navigate_onboarding(const framework::App& app);

// Applies one event of the watch to the page state and the window.
void web_event(const framework::App& app, web_service::WebEvent event);
// The page command "retry": starts the Web service again after a failure; otherwise nothing.
void retry(const framework::App& app);

}  // namespace velloro::shell::web

namespace velloro::shell::web::page_flow {

using Url = web_url::Url;

// The embedded pages with their query: "/loading.html?status=starting&zoom=100".
Url loading_url(Status status, std::uint16_t zoom_percent);
Url onboarding_url(std::uint16_t zoom_percent);

// The Web start-up begins (or begins again): the loading page, starting.
void begin_loading(View& view);

namespace outcome {
struct Nothing {};
struct ShowLoading {
    Status status;
};
struct Navigate {
    Url url;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Nothing, outcome::ShowLoading, outcome::Navigate>;

// One event of the Web-service watch. Onboarding and idle pages ignore them all.
Outcome apply_web_event(View& view, const web_service::WebEvent& event);

// "retry": only the loading page's error starts again (the recovery is cleared); true when it does.
bool take_retry(View& view);

// While the Web UI is live, window "main" shows nothing else: an embedded page, a media file, a blank
// or an error page that it shows gives way to the login URL.
bool gives_way_to_web_ui(std::string_view url, const View& view);

struct ShowMainPlan {
    bool start = false;                // begin the Web start-up
    std::optional<Url> target;         // navigate there
    std::optional<Page> replaced;      // the page to put back if the window cannot be created
};
// `current_url` is the main webview's URL, read only when the window exists and no route is given.
ShowMainPlan plan_show_main(View& view, bool window_exists, std::optional<std::string> route,
                            const std::optional<std::string>& current_url);

// The onboarding page is shown; the page it replaced when the window has yet to be created.
std::optional<Page> enter_onboarding(View& view, bool window_exists);

}  // namespace velloro::shell::web::page_flow
