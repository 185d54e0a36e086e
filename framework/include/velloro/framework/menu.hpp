// menu.hpp — menus: the application's menu bar and pop-up menus, their items and key equivalents,
// and the listeners that hear every activated item. Plain items carry an id for the listeners;
// predefined items run the toolkit's own action (editing commands of the focused webview, the about
// panel, minimise, maximise, hiding windows). Everything here runs on the main thread.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velloro/framework/error.hpp"

namespace velloro::framework {

class App;
class Window;

enum class Predefined { About, Hide, HideOthers, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize };

// Modifier bits of a key equivalent.
enum Modifier : unsigned { Control = 1u << 0, Shift = 1u << 1, Alt = 1u << 2, Super = 1u << 3 };

// The key as the character it types ("n", ",", "="), empty for none, and its modifier bits.
struct KeyEquivalent {
    std::string key{};
    unsigned modifiers = 0;
    bool empty() const noexcept { return key.empty(); }
    friend bool operator==(const KeyEquivalent&, const KeyEquivalent&) = default;
};

// "Cmd+N", "CmdOrCtrl+Shift+Z", "Ctrl+,", "Alt+=": Cmd and CmdOrCtrl stand for Control; the key is one
// character, or Plus, Minus, Space.
std::expected<KeyEquivalent, Error> parse_accelerator(std::string_view text);
// The standard key equivalent of a predefined item (Ctrl+C for Copy), none for About and Maximize.
KeyEquivalent predefined_key_equivalent(Predefined action);

struct AboutPanel {
    std::string name{};
    std::string version{};
};

struct MenuEntry {
    enum class Kind { Item, Predefined, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id{};                          // Item
    std::string label{};                       // Item, Predefined; the title of a Submenu
    std::optional<std::string> accelerator{};  // Item
    bool enabled = true;
    bool mnemonic = false;                     // an underscore in the label marks its mnemonic
    Predefined action = Predefined::About;     // Predefined
    AboutPanel about{};                        // Predefined About
    std::vector<MenuEntry> entries{};          // Submenu

    static MenuEntry item(std::string id, std::string label, std::optional<std::string> accelerator = {});
    static MenuEntry predefined(Predefined action, std::string label);
    static MenuEntry about_item(std::string label, AboutPanel about);
    static MenuEntry separator();
    static MenuEntry submenu(std::string title, std::vector<MenuEntry> entries);
};

namespace detail {
struct MenuRecord;
struct MenuItemRecord;
}  // namespace detail

class Menu;

// One item of a built menu. Copies refer to the same item.
class MenuItem {
public:
    explicit MenuItem(std::shared_ptr<detail::MenuItemRecord> record) : record_(std::move(record)) {}

    MenuEntry::Kind kind() const;
    const std::string& id() const;     // empty but for plain items
    const std::string& label() const;  // as given, mnemonic marks included
    bool enabled() const;
    std::optional<Predefined> predefined() const;
    std::optional<Menu> submenu() const;
    KeyEquivalent key_equivalent() const;
    // Empty removes it. On the application's menu bar the key then no longer activates the item.
    std::expected<void, Error> set_key_equivalent(const KeyEquivalent& key) const;

private:
    std::shared_ptr<detail::MenuItemRecord> record_;
};

class Menu {
public:
    explicit Menu(std::shared_ptr<detail::MenuRecord> record) : record_(std::move(record)) {}
    std::vector<MenuItem> items() const;
    const std::shared_ptr<detail::MenuRecord>& record() const { return record_; }

private:
    std::shared_ptr<detail::MenuRecord> record_;
};

// Bar: a menu bar, whose entries are submenus. Popup: a menu shown at a point of a window.
enum class MenuKind { Bar, Popup };

struct MenuEvent {
    std::string id;
    std::optional<std::string> window_label{};  // the window a pop-up menu was shown in
};
using MenuHandler = std::function<void(const App& app, const MenuEvent& event)>;

// Builds a menu; the first entry that cannot be built (an accelerator that does not parse, a bar
// entry that is not a submenu) is the error.
std::expected<Menu, Error> create_menu(const App& app, MenuKind kind, std::vector<MenuEntry> entries);
// Makes `bar` the application's menu bar: shown in the windows created with `menu_bar` set, its key
// equivalents active in every window of the application.
std::expected<void, Error> set_menu_bar(const App& app, const Menu& bar);
std::optional<Menu> menu_bar(const App& app);

// Every activation of a plain item anywhere in the application reaches every listener, in the order
// they were added. From any thread.
void add_menu_listener(const App& app, MenuHandler handler);
// Activations of plain items of the pop-up menus shown in `window`, before the application's listeners.
void add_window_menu_listener(const Window& window, MenuHandler handler);

// Pops `menu` up at (x, y), logical pixels from the top-left corner of the window's content area (its
// webviews, below any menu bar).
std::expected<void, Error> popup_menu(const Window& window, const Menu& menu, double x, double y);

}  // namespace velloro::framework
