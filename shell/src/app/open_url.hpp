// open_url.hpp — deep links of the scheme "velloro": velloro://new?path=<folder>&harness=..&model=..&prompt=..
// (or velloro:/new?...) become the host route "/?newSessionPath=..." of the Web UI and show window
// "main" with it. Links that arrive before setup has finished are held, the last one winning, and
// shown when setup finishes.
#pragma once
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/web_url.hpp"

namespace velloro::shell::app::open_url {

inline constexpr std::string_view scheme = "velloro";

// The host route for a link, or the reason it is refused (the texts printed after
// "Velloro: ignored an opened link: ").
std::expected<std::string, std::string> link_route(const web::web_url::Url& url);

using ShowMain = std::function<void(const std::string& route)>;

// Holds the route of a link until setup has finished.
class Startup {
public:
    // The route to show now, or nothing when it is held for later.
    std::optional<std::string> offer(std::string route);
    // Marks setup finished; the held route, if any. Later calls give nothing.
    std::optional<std::string> finish();

private:
    std::mutex mutex_;
    bool finished_ = false;
    std::optional<std::string> held_;
};

// The process-wide slot.
Startup& startup();

// Validates the link and shows its route (or holds it until setup has finished); a refused link prints
// one line on standard error and changes nothing. Main thread.
void receive(const web::web_url::Url& url, const ShowMain& show_main, Startup& slot = startup());

// The line on standard error for a refused link.
void report_ignored(std::string_view reason);

// End of the setup step: shows the held route.
void finish_setup(const ShowMain& show_main, Startup& slot = startup());

}  // namespace velloro::shell::app::open_url
