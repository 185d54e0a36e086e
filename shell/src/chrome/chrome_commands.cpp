#include "chrome/chrome_commands.hpp"

namespace velloro::shell::chrome::chrome_commands {
namespace {

namespace table = web::command_table;
using table::Guard;

constexpr table::Route rows[] = {
    table::pending("window_visibility_get", Guard::None),
    table::pending("window_set_theme", Guard::None, table::one_of("theme", table::Arg::Theme)),
    table::pending("window_zoom_get", Guard::None),
    table::pending("window_zoom_set", Guard::None, table::u16("percent")),
    table::pending("window_zoom_step", Guard::None, table::i8("delta")),
    table::pending("shortcut_recording_set", Guard::LiveWebWindow, table::flag("active")),
    table::pending("show_page_menu", Guard::None, table::f64("x"), table::f64("y")),
    table::pending("list_system_fonts", Guard::LiveWebWindow),
};

}  // namespace

web::command_table::Table routes() { return rows; }

}  // namespace velloro::shell::chrome::chrome_commands
