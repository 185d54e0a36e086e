/*
 * Builds the tray icon with its popup menu and turns clicks into window changes or launcher work.
 * The icon and menu handlers are registered at installation; a menu id then leads either straight
 * to a window or to a launcher job, which gets a work function and a callback for its result. The
 * shared launcher carries the quitting flag that ties the commands together: once quitting has
 * begun, a second quit and a new update request do nothing, and failures of the simple launcher
 * actions are no longer shown.
 */
#include "chrome/tray.hpp"

#include <velloro/framework/dialog.hpp>
#include <velloro/platform/desktop/desktop_launch.hpp>

#include "app/readiness.hpp"
#include "app/shell.hpp"
#include "chrome/menu.hpp"
#include "web/core_commands.hpp"
#include "web/main_window.hpp"
#include "web/web_service.hpp"

namespace velloro::shell::generated {
// The array is declared without a bound, so sizeof cannot give its length here; the separate size
// marks the end of the range that install copies from.
extern const std::uint8_t tray_icon_png[];
extern const std::size_t tray_icon_png_size;
}  // namespace velloro::shell::generated

namespace velloro::shell::chrome::tray {
namespace {

using framework::MenuEntry;
using web::launcher::Launcher;
namespace core_commands = web::core_commands;

void show_error(const framework::App& app, std::string message) {
    framework::show_message_dialog(app, {.title = "Velloro", .message = std::move(message), .kind = framework::MessageKind::Error},
                                   nullptr);
}

// The service has to be ready first, because the address to open comes out of that result. A
// failure of either step comes back as text for the error dialog.
std::expected<void, std::string> open_web(Launcher& launcher) {
    auto ready = web::web_service::ensure_web_ready(launcher);
    if (!ready) return std::unexpected(std::move(ready.error()));
    auto opened = platform::desktop::desktop_launch::open_external_url(ready->login_url.buffer());
    if (!opened) return std::unexpected("Could not open the system browser: " + opened.error().display());
    return {};
}

// Both values are passed on as command-line words, so `completed` is the text "true" or "false"
// and not a bool.
std::expected<void, std::string> set_default(Launcher& launcher, std::string_view surface, std::string_view completed) {
    return launcher.run({"launch-prefs", "set", "--surface", std::string(surface), "--onboarding-completed",
                         std::string(completed)});
}

// Only picks the work; the launcher job calls the returned function later. The lambdas capture
// nothing, so they do not depend on anything in the caller staying alive.
core_commands::Operation<void> work_of(Action action) {
    switch (action) {
        case Action::OpenCodex: return [](Launcher& l) { return l.open_codex(); };
        case Action::OpenWeb: return open_web;
        case Action::DefaultNative: return [](Launcher& l) { return set_default(l, "native-shell", "true"); };
        case Action::DefaultOfficial: return [](Launcher& l) { return set_default(l, "codex-desktop", "true"); };
        // Asking every time is stored as the native surface with onboarding not completed. It
        // differs from DefaultNative in that last word alone, so the two must not be merged by
        // surface.
        case Action::DefaultAsk: return [](Launcher& l) { return set_default(l, "native-shell", "false"); };
        case Action::Console: return [](Launcher& l) { return l.run({"console"}); };
    }
    // Reached only by a value outside the enumerators. It reports success, so no dialog appears.
    return [](Launcher&) { return std::expected<void, std::string>{}; };
}

}  // namespace

// The ids are the same in both languages and must match the strings compared in on_menu_event; an
// id changed on one side alone leaves an item that does nothing, without an error.
std::vector<MenuEntry> menu_entries(std::string_view locale) {
    const bool zh = menu::is_chinese(locale);
    auto item = [zh](const char* id, const char* chinese, const char* english) {
        return MenuEntry::item(id, zh ? chinese : english);
    };
    return {
        item("show", "打开 Velloro 窗口", "Open Velloro Window"),
        item("official", "打开官方 Codex Desktop", "Open Official Codex Desktop"),
        item("web", "打开 Web 端", "Open Web"),
        MenuEntry::separator(),
        item("onboarding", "打开启动引导页", "Open Launch Chooser"),
        item("connect", "手机与远程连接", "Phone & Remote Access"),
        MenuEntry::submenu(zh ? "默认启动方式" : "Default Launch Surface",
                           {
                               item("native-default", "自有桌面窗口", "Velloro Window"),
                               item("official-default", "官方 Codex Desktop", "Official Codex Desktop"),
                               item("ask-default", "每次启动时询问", "Ask Every Time"),
                           }),
        MenuEntry::separator(),
        item("console", "诊断与日志", "Diagnostics & Logs"),
        item("update", "检查更新", "Check for Updates"),
        item("quit", "完全退出 Velloro", "Quit Velloro & Stop Services"),
    };
}

std::expected<void, std::string> install(const framework::App& app, const std::string& locale) {
    // The menu is made first because the tray options take it over by move. If it fails, no tray
    // is created.
    auto menu = framework::create_menu(app, framework::MenuKind::Popup, menu_entries(locale));
    if (!menu) return std::unexpected(std::move(menu.error().message));
    // The left click is kept from opening the menu, since on_icon_event uses it to show window
    // "main".
    framework::TrayOptions options{
        .id = "velloro",
        .icon_png = {generated::tray_icon_png, generated::tray_icon_png + generated::tray_icon_png_size},
        .tooltip = "Velloro",
        .menu = std::move(*menu),
        .menu_on_left_click = false,
        .on_icon_event = on_icon_event,
        .on_menu_event = on_menu_event,
    };
    if (auto created = framework::create_tray(app, std::move(options)); !created)
        return std::unexpected(std::move(created.error().message));
    return {};
}

// Acting on the release alone makes one click, with its press and its release, show the window
// once.
void on_icon_event(const framework::App& app, const framework::TrayIconEvent& event) {
    if (event.button == framework::TrayIconEvent::Button::Left && event.state == framework::TrayIconEvent::ButtonState::Up)
        web::show_main(app, std::nullopt);
}

// An id that matches no branch falls through without effect. "connect" differs from "show" only in
// the route it hands to the window.
void on_menu_event(const framework::App& app, const framework::MenuEvent& event) {
    const std::string& id = event.id;
    if (id == "show") web::show_main(app, std::nullopt);
    else if (id == "official") run_action(app, Action::OpenCodex);
    else if (id == "web") run_action(app, Action::OpenWeb);
    else if (id == "onboarding") web::show_onboarding(app);
    else if (id == "connect") web::show_main(app, "/#connect-devices");
    else if (id == "native-default") run_action(app, Action::DefaultNative);
    else if (id == "official-default") run_action(app, Action::DefaultOfficial);
    else if (id == "ask-default") run_action(app, Action::DefaultAsk);
    else if (id == "console") run_action(app, Action::Console);
    else if (id == "update") update(app);
    else if (id == "quit") quit(app);
}

// The callback holds its own copies of the application handle and the launcher because it runs
// after this function has returned. It asks quitting() at that moment, not at the click: if the
// user picks "web" and then quits, a late failure of "web" stays silent.
void run_action(const framework::App& app, Action action) {
    auto launcher = app.state<app::Shell>().launcher;
    core_commands::launcher_action<void>(core_commands::runtime_of(app), launcher, work_of(action),
                                         [app, launcher](std::expected<void, std::string> done) {
                                             // Once the user has quit, the refusals of the launcher are expected.
                                             if (!done && !launcher->quitting()) show_error(app, std::move(done.error()));
                                         });
}

void quit(const framework::App& app) {
    auto launcher = app.state<app::Shell>().launcher;
    // The launcher lets one caller through. A second "quit" while the services are stopping
    // returns here and starts no second stop.
    if (!launcher->begin_quitting()) return;
    // Withdrawn before the stop is started, so the record does not outlast the services it
    // announces.
    app.state<app::readiness::ShellReady>().remove_if_owned();
    core_commands::launcher_action<void>(
        core_commands::runtime_of(app), launcher, [](Launcher& l) { return l.run({"stop"}); },
        [app](std::expected<void, std::string> stopped) {
            if (stopped) return app.exit(0);
            // The exit waits in the dialog's callback; exiting right after the call would take the
            // message away before it could be read. The button pressed makes no difference, as the
            // application ends with 1 either way.
            framework::show_message_dialog(
                app, {.title = "Velloro", .message = stopped.error(), .kind = framework::MessageKind::Error},
                [app](bool) { app.exit(1); });
        });
}

// Two callbacks follow one another: the answer to the question starts the launcher job, and the
// job's result opens the second dialog. Both capture handles by value, not the `shell` reference
// used here.
void update(const framework::App& app) {
    const auto& shell = app.state<app::Shell>();
    auto launcher = shell.launcher;
    if (launcher->quitting()) return;
    const std::string question = menu::is_chinese(shell.locale) ? "检查并安装可用的 Velloro 更新？"
                                                                : "Check for and install available Velloro updates?";
    framework::show_message_dialog(
        app,
        {.title = "Velloro", .message = question, .kind = framework::MessageKind::Info,
         .buttons = framework::DialogButtons::OkCancel},
        [app, launcher](bool confirmed) {
            if (!confirmed) return;
            // The result type is a string, where run_action uses void, because the text of a
            // successful update is shown too.
            core_commands::launcher_action<std::string>(
                core_commands::runtime_of(app), launcher, [](Launcher& l) { return l.update(); },
                [app](std::expected<std::string, std::string> output) {
                    if (!output) return show_error(app, std::move(output.error()));
                    // An update that succeeds without any output ends without a dialog.
                    if (output->empty()) return;
                    framework::show_message_dialog(app, {.title = "Velloro", .message = std::move(*output)}, nullptr);
                });
        });
}

}  // namespace velloro::shell::chrome::tray
