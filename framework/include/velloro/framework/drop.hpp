// drop.hpp — drags onto a webview, seen by the program ahead of the webview's own handling. The
// program hears a drag enter and leave, and decides each drop: the webview takes it now (with the
// drag's file URIs or others in their place), it is refused, or the drag is held open and the program
// performs or cancels the drop later (Webview::perform_held_drop, Webview::cancel_held_drop).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velloro::framework {

class Webview;

// One drag over a webview, from its first motion until it leaves or its drop has ended.
using DragId = std::uint64_t;

struct DropOffer {
    DragId drag = 0;
    bool from_application = false;        // the drag began in this program
    std::vector<std::string> targets;     // the types the drag offers
    std::optional<std::string> uri_list;  // text/uri-list as the webview received it, if it has yet
};

struct DropDecision {
    enum class Kind { Webview, Hold, Refuse };
    Kind kind = Kind::Webview;
    // Webview: the URIs the webview receives in place of the drag's.
    std::optional<std::vector<std::string>> uris{};
};

struct DropHandlers {
    std::function<void(Webview&, DragId)> entered{};
    // A drag left without dropping; false keeps the leave from the webview.
    std::function<bool(Webview&, DragId)> exited{};
    std::function<DropDecision(Webview&, const DropOffer&)> dropped{};
};

}  // namespace velloro::framework
