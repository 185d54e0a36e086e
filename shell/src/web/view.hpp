// view.hpp — the page state of window "main": which page it is meant to show, the live Web login URL,
// a host route waiting for the Web UI, and the web-content recovery state.
#pragma once
#include <optional>
#include <string>
#include <variant>

#include "web/web_content_recovery.hpp"
#include "web/web_url.hpp"

namespace velloro::shell::web {

enum class Status { Starting, Reconnecting, Error };

std::string_view to_string(Status status) noexcept;

namespace page {
struct Onboarding {
    bool operator==(const Onboarding&) const = default;
};
// Nothing shown: started with --tray, or the official app was chosen.
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Loading {
    Status status = Status::Starting;
    std::optional<std::string> message;
    bool operator==(const Loading&) const = default;
};
struct Web {
    bool operator==(const Web&) const = default;
};
}  // namespace page

using Page = std::variant<page::Onboarding, page::Idle, page::Loading, page::Web>;

struct View {
    Page page = page::Loading{};
    // Set by every readiness of the Web service and never cleared: check `page` too.
    std::optional<web_url::Url> web_login_url;
    std::optional<std::string> pending_route;
    web_content_recovery::WebContentRecovery recovery;

    // The page state a start with these options begins in.
    static View initial(bool tray, bool onboarding, std::optional<std::string> route);
};

}  // namespace velloro::shell::web
