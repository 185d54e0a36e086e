#include "notifications/notification_commands.hpp"

namespace velloro::shell::notifications::notification_commands {
namespace {

namespace table = web::command_table;
using table::Guard;

constexpr table::Route rows[] = {
    table::pending("notification_get_state", Guard::LiveWebWindow),
    table::pending("notification_request_permission", Guard::LiveWebWindow),
    table::pending("notification_set_enabled", Guard::LiveWebWindow, table::flag("enabled")),
    table::pending("notification_set_mode", Guard::LiveWebWindow, table::one_of("mode", table::Arg::Mode)),
    table::pending("notification_set_badge_count", Guard::LiveWebWindow, table::u64("count")),
    table::pending("notification_send", Guard::LiveWebWindow, table::object("payload")),
    table::pending("notification_open_settings", Guard::LiveWebWindow),
};

}  // namespace

web::command_table::Table routes() { return rows; }

}  // namespace velloro::shell::notifications::notification_commands
