// page_flow.hpp — how window "main" follows the Web service: the loading page while it starts,
// reconnects or has failed, the Web UI (with a waiting host route) once it is live, and the retry of the
// loading page. Main thread only; the watch thread posts its events here.
#pragma once
#include <velloro/framework/app.hpp>

#include "readiness/web_service.hpp"
#include "view.hpp"

namespace velloro::shell {

// Loads `url` into webview "main", when it exists.
void navigate(const framework::App& app, const web_url::Url& url);
// The loading page with the status and the current zoom in its query.
void navigate_loading(const framework::App& app, Status status);
void navigate_onboarding(const framework::App& app);

// Applies one event of the watch to the page state and the window.
void web_event(const framework::App& app, readiness::WebEvent event);
// The page command "retry": starts the Web service again after a failure; otherwise nothing.
void retry(const framework::App& app);

}  // namespace velloro::shell
