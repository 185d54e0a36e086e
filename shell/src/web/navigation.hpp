// navigation.hpp — which URLs window "main" may show. It shows the program's own pages, the Web UI of the
// live Web service and that service's media; every other Web link belongs to the user's browser. Also the
// host routes that a second start or a deep link may add to the Web UI address. All pure but the browser
// opener; every function answers for any URL. URLs come from web_url::parse, so they are in a browser's normal form.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <velloro/framework/assets.hpp>

#include "web/web_url.hpp"

namespace velloro::shell::web::navigation {

using Url = web_url::Url;

// The origin of the embedded pages: the framework's asset scheme on "localhost", without a port.
using framework::app_origin;
using framework::app_scheme;

// Classification of a navigation of window "main".
enum class Target { EmbeddedPage, WebUi, Preview, External, Blocked };
// Classification of a request for a new window.
enum class NewWindowTarget { External, Preview, WebUiRoot, Blocked };

// The embedded page at `path` ("/loading.html"). The paths are fixed texts: a failure aborts.
Url embedded(std::string_view path);

bool is_app_origin(const Url& url);
bool is_same_web_origin(const Url& url, const Url& web_login_url);
bool is_same_web_blob(const Url& url, const Url& web_login_url);
bool is_preview_media_path(std::string_view path);
// The host is 127.0.0.1, [::1] or localhost: the hosts a live Web service may be reached at.
bool is_loopback_host(const Url& url);

Target classify(const Url& url, const std::optional<Url>& web_login_url);
NewWindowTarget classify_new_window(const Url& url, const std::optional<Url>& web_login_url);

// A host route selects a place in the Web UI by query and fragment only: "/", "/?..." or "/#...".
bool valid_host_route(std::string_view route);
// Puts the route's query and fragment on the login URL, keeping its login token; an invalid route
// leaves the URL as it was.
void apply_host_route(Url& web_login_url, std::string_view route);

// Opens the URL in the user's default browser. Blocks until the opener ends, so callers run it on the
// blocking pool; a failure is only reported on standard error. `open_browser_with` names the opener.
void open_browser(const Url& url);
void open_browser_with(const std::string& opener, const Url& url);

}  // namespace velloro::shell::web::navigation
