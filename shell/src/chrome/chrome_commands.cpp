#include "chrome/chrome_commands.hpp"

#include "chrome/context_menu.hpp"
#include "chrome/menu.hpp"
#include "chrome/system_fonts.hpp"
#include "chrome/visibility.hpp"
#include "chrome/zoom.hpp"

namespace velloro::shell::chrome::chrome_commands {
namespace {

namespace table = web::command_table;
using table::Guard;

// window_set_theme takes any text: an unknown theme is the body's own error, not an argument error.
constexpr table::Route rows[] = {
    table::row<&visibility::window_visibility_get>("window_visibility_get", Guard::None),
    table::row<&visibility::window_set_theme>("window_set_theme", Guard::None, table::text("theme")),
    table::row<&zoom::window_zoom_get>("window_zoom_get", Guard::None),
    table::row<&zoom::window_zoom_set>("window_zoom_set", Guard::None, table::u16("percent")),
    table::row<&zoom::window_zoom_step>("window_zoom_step", Guard::None, table::i8("delta")),
    table::row<&menu::shortcut_recording_set>("shortcut_recording_set", Guard::LiveWebWindow, table::flag("active")),
    table::row<&context_menu::show_page_menu_command>("show_page_menu", Guard::None, table::f64("x"), table::f64("y")),
    table::row<&system_fonts::list_system_fonts>("list_system_fonts", Guard::LiveWebWindow),
};

}  // namespace

web::command_table::Table routes() { return rows; }

}  // namespace velloro::shell::chrome::chrome_commands
