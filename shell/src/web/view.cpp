/*
 * Turns a page status into its lower-case text and builds the page state that window "main" starts
 * in.
 */
#include "web/view.hpp"

namespace velloro::shell::web {

std::string_view to_string(Status status) noexcept {
    switch (status) {
        case Status::Starting: return "starting";
        case Status::Reconnecting: return "reconnecting";
        case Status::Error: return "error";
    }
    return "starting";
}

View View::initial(bool tray, bool onboarding, std::optional<std::string> route) {
    View view;
    // Tray wins over onboarding: with both set, the page is Idle.
    if (tray) view.page = page::Idle{};
    else if (onboarding) view.page = page::Onboarding{};
    else view.page = page::Loading{Status::Starting, std::nullopt};
    view.pending_route = std::move(route);
    return view;
}

}  // namespace velloro::shell::web
