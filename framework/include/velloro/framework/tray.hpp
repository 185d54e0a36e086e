// tray.hpp — the tray icon: a StatusNotifierItem on the session bus, registered with the desktop's
// StatusNotifierWatcher whenever one is there (and again when one appears later), its menu exported
// over the dbusmenu interface for the desktop to show. The icon's clicks reach the icon handler; the
// menu's items reach every menu listener of the application, like the items of any other menu.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velloro/framework/error.hpp"
#include "velloro/framework/geometry.hpp"
#include "velloro/framework/menu.hpp"

namespace velloro::framework {

class App;

// A click on the icon. The desktop reports a click once it is done, so the button is up; the
// primary button is Left, the secondary Right (which also opens the menu), the third Middle.
struct TrayIconEvent {
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    Position position{};  // on the desktop, where the desktop says the click was
};
using TrayIconHandler = std::function<void(const App& app, const TrayIconEvent& event)>;

struct TrayOptions {
    std::string id{};
    std::vector<std::uint8_t> icon_png{};  // shown in its own colours
    std::string tooltip{};
    std::optional<Menu> menu{};            // a pop-up menu
    bool menu_on_left_click = true;        // off: the primary click is the icon handler's alone
    TrayIconHandler on_icon_event{};
    MenuHandler on_menu_event{};           // added to the application's menu listeners
};

// Main thread. The tray lives until the application ends. Fails when the image does not decode or
// the session bus cannot be reached.
std::expected<void, Error> create_tray(const App& app, TrayOptions options);

}  // namespace velloro::framework
