/*
 * Implements the page commands as rows that pair a name, a guard and typed parameters with a body.
 * Bodies read or change the settings under the controller's lock, and pass work that may wait to
 * the blocking pool with a copy of the responder, so the answer can come after the body has
 * returned. When the pool refuses a task, the body answers by itself. A changed setting is saved
 * in the background and the Dock policy brought in line with it.
 */
#include "notifications/notification_commands.hpp"

#include <cstdlib>

#include <velloro/platform/desktop/desktop_launch.hpp>

#include "app/shell.hpp"
#include "chrome/visibility.hpp"
#include "notifications/notifications.hpp"

namespace velloro::shell::notifications::notification_commands {
namespace {

namespace table = web::command_table;
using table::Call;
using table::Guard;

// Runs `task` on the blocking pool; the pool's refusal is the error text.
template <class F> std::expected<void, std::string> on_pool(const framework::App& app, F task) {
    auto spawned = app.spawn_blocking(std::move(task));
    if (!spawned) return std::unexpected(std::move(spawned.error().message));
    return {};
}

// The lock lasts for this expression only: callers work on a copy, which a later command may
// already have outdated.
NotificationRecord settings_of(const app::Shell& shell) { return shell.notifications->lock()->record(); }

// The settings are read when the answer is built, after the wait for the permission, so a change
// made meanwhile shows in it. If the pool refuses, the same lambda answers at once on the calling
// thread.
void get_state(Call& call) {
    auto answer = [shell = call.shell, responder = call.responder](NotificationPermission permission) {
        const auto settings = settings_of(*shell);
        responder.resolve_ordered(NotificationStatePayload{settings.enabled, permission, settings.mode}.to_json());
    };
    // A permission that cannot be asked for reads as unsupported.
    if (!on_pool(call.app, [answer] { answer(permission_state()); })) answer(NotificationPermission::Unsupported);
}

void request_permission_command(Call& call) {
    auto responder = call.responder;
    auto spawned = on_pool(call.app, [responder] {
        auto permission = request_permission();
        // A failed request rejects with the bridge side's error text; a denial is a normal answer
        // and resolves with its word.
        if (!permission) return responder.reject(std::move(permission.error()));
        responder.resolve(std::string(to_string(*permission)));
    });
    if (!spawned) responder.reject("Notification permission request failed: " + spawned.error());
}

void set_enabled(Call& call, bool enabled) {
    bool changed = false;
    {
        // Comparing and storing under one lock keeps `changed` exact. The lock ends with this
        // block, before the follow-up steps, so a save that starts at once need not wait for this
        // body.
        auto controller = call.shell->notifications->lock();
        changed = controller->enabled != enabled;
        controller->enabled = enabled;
    }
    // Setting the value it already has writes nothing and leaves badge and Dock policy alone, but
    // is still answered.
    if (changed) {
        schedule_notification_persist(call.app, *call.shell);
        if (!enabled) set_badge_count(call.app, 0);
        chrome::sync_dock_policy_with_notification_mode(call.app);
    }
    call.responder.resolve(enabled);
}

void set_mode(Call& call, std::string text) {
    const NotificationMode mode = mode_from_string(text);
    bool changed = false;
    {
        auto controller = call.shell->notifications->lock();
        changed = controller->mode != mode;
        controller->mode = mode;
    }
    if (changed) {
        schedule_notification_persist(call.app, *call.shell);
        // A change away from "banner" does not bring a badge back: the page sets it again.
        if (mode == NotificationMode::Banner) set_badge_count(call.app, 0);
        chrome::sync_dock_policy_with_notification_mode(call.app);
    }
    // Answers with the mode in force, not the word received: "loud" is stored as Banner and
    // answered as "banner".
    call.responder.resolve(std::string(to_string(mode)));
}

void set_badge_count_command(Call& call, std::uint64_t count) {
    const auto settings = settings_of(*call.shell);
    // A badge needs notifications enabled and a mode of Badge or Both. Otherwise the count is
    // replaced by 0, which clears the badge, and the page gets false. In Both, a count of 3 sets 3
    // and answers true; a count of 0 clears the badge and also answers true.
    const bool applied = settings.enabled && settings.mode != NotificationMode::Banner;
    set_badge_count(call.app, applied ? count : 0);
    call.responder.resolve(applied);
}

void send(Call& call, nlohmann::json) {
    auto payload = NotificationSendPayload::read(call.invocation.args_text);
    if (!payload) return call.responder.reject(std::move(payload.error()));
    auto notification = sanitize_payload(*payload);
    // A notification with no title or body left after cleaning is not an error: the page gets
    // false.
    if (!notification) return call.responder.resolve(false);
    const bool test = payload->kind == "test";
    const auto settings = settings_of(*call.shell);
    const bool banners = settings.enabled && settings.mode != NotificationMode::Badge;
    const bool badge = settings.enabled && settings.mode != NotificationMode::Banner;
    // Only a notification of kind "test" sets the badge here; for others the page sends the count
    // itself. In Badge mode a test goes on without a banner, while any other kind stops below with
    // false.
    const bool test_badge = test && badge;
    if (!banners && !test_badge) return call.responder.resolve(false);

    auto task = [app = call.app, shell = call.shell, responder = call.responder, test_badge,
                 notification = std::move(*notification)] {
        // Checked before the slot is taken, so a missing permission does not use up the rate
        // limit.
        if (permission_state() != NotificationPermission::Granted) return responder.resolve(false);
        // The settings of this moment decide the slot, whatever they were when the command began.
        const bool slot = shell->notifications->lock()->try_acquire_send_slot(std::chrono::steady_clock::now());
        // No slot means disabled, Badge mode or too many banners. A test that may use the badge
        // still counts as delivered: in Badge mode it sets 1 and answers true. Without that, the
        // answer is false.
        if (!slot) {
            if (test_badge) set_badge_count(app, 1);
            return responder.resolve(test_badge);
        }
        // A failed delivery rejects before the badge is touched, so a test leaves no badge for a
        // banner that was not shown.
        if (auto shown = show_native(notification); !shown) return responder.reject(std::move(shown.error()));
        if (test_badge) set_badge_count(app, 1);
        responder.resolve(true);
    };
    // Without the pool there is no permission to be had.
    if (!on_pool(call.app, std::move(task))) call.responder.resolve(false);
}

void open_settings(Call& call) {
    const char* configured = std::getenv(settings_command_variable);
    // A variable that is set but empty counts as unset and gives the platform's default command.
    std::string command = configured && *configured
                              ? std::string(configured)
                              : std::string(platform::desktop::desktop_launch::notification_settings_command);
    // Copied because both the task and the refusal branch after it need a responder.
    auto responder = call.responder;
    auto spawned = on_pool(call.app, [responder, command = std::move(command)] {
        auto opened = platform::desktop::desktop_launch::open_notification_settings(command);
        if (!opened) return responder.reject("Could not open system notification settings: " + opened.error().display());
        responder.resolve(nullptr);
    });
    if (!spawned) responder.reject("Notification settings task failed: " + spawned.error());
}

constexpr table::Route rows[] = {
    table::row<&get_state>("notification_get_state", Guard::LiveWebWindow),
    table::row<&request_permission_command>("notification_request_permission", Guard::LiveWebWindow),
    table::row<&set_enabled>("notification_set_enabled", Guard::LiveWebWindow, table::flag("enabled")),
    // Any word is a mode: unknown ones are "banner".
    table::row<&set_mode>("notification_set_mode", Guard::LiveWebWindow, table::text("mode")),
    table::row<&set_badge_count_command>("notification_set_badge_count", Guard::LiveWebWindow, table::u64("count")),
    table::row<&send>("notification_send", Guard::LiveWebWindow, table::object("payload")),
    table::row<&open_settings>("notification_open_settings", Guard::LiveWebWindow),
};

}  // namespace

// The task holds shared pointers and its own copy of the directory, so it does not rely on the
// `shell` reference after this returns. It receives the controller rather than a record, so the
// settings can be read when the task runs.
void schedule_notification_persist(const framework::App& app, const app::Shell& shell) {
    (void)app.spawn_blocking([controller = shell.notifications, last_saved = shell.last_saved_notifications,
                              data_dir = shell.launcher->data_dir()] {
        persist_latest_notifications(controller, last_saved, data_dir);
    });
}

// The span points into `rows`, which has static storage, so it stays valid for the whole run.
web::command_table::Table routes() { return rows; }

}  // namespace velloro::shell::notifications::notification_commands
