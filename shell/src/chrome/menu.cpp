/*
 * Builds a menu bar labelled in Chinese or English and turns the id of each activated item into an
 * action. `install` creates the bar from the entry table and registers `route`, which compares ids
 * as plain strings and either acts natively or evaluates a script in the main webview. The second
 * half takes the key equivalents off the live menu and later puts them back. The list to put back
 * is per-thread state of the main thread, so a call from another thread posts the work there and
 * blocks until it has the answer.
 */
#include "chrome/menu.hpp"

#include <future>
#include <optional>

#include <velloro/platform/json.hpp>
#include <velloro/version.hpp>

#include "app/diagnostics.hpp"
#include "chrome/tray.hpp"
#include "chrome/visibility.hpp"
#include "web/main_window.hpp"

namespace velloro::shell::chrome::menu {

using framework::MenuEntry;
using framework::Predefined;

// The match is case-sensitive and looks at the first two bytes alone: "zh-CN" and "zh" count,
// "ZH-CN" does not.
bool is_chinese(std::string_view locale) { return locale.size() >= 2 && locale.starts_with("zh"); }

// Entries made with `item` carry an id that reaches `route`; those made with `standard` name a
// toolkit action and carry no id of ours. An id renamed here has to be renamed in `route` too,
// since the router silently ignores ids it does not know.
std::vector<MenuEntry> menu_bar_entries(std::string_view locale) {
    const bool zh = is_chinese(locale);
    auto t = [zh](const char* chinese, const char* english) { return std::string(zh ? chinese : english); };
    // Without a third argument the entry gets no key equivalent, as with "update".
    auto item = [](const char* id, std::string label, std::optional<std::string> key = {}) {
        return MenuEntry::item(id, std::move(label), std::move(key));
    };
    auto standard = [](Predefined action, std::string label) { return MenuEntry::predefined(action, std::move(label)); };
    // Holds the function, not an entry, so each `sep()` below makes a separator of its own.
    const auto sep = MenuEntry::separator;
    return {
        MenuEntry::submenu("Velloro", {
            MenuEntry::about_item(t("关于 Velloro", "About Velloro"), {"Velloro", std::string(velloro::version)}),
            sep(),
            item("settings", t("设置…", "Settings…"), "Cmd+,"),
            sep(),
            standard(Predefined::Hide, t("隐藏 Velloro", "Hide Velloro")),
            standard(Predefined::HideOthers, t("隐藏其他", "Hide Others")),
            sep(),
            item("quit", t("退出 Velloro", "Quit Velloro"), "Cmd+Q"),
        }),
        MenuEntry::submenu(t("文件", "File"), {
            item("new-chat", t("新聊天", "New Chat"), "Cmd+N"),
            item("open-folder", t("打开文件夹…", "Open Folder…"), "Cmd+O"),
            sep(),
            item("close-window", t("关闭窗口", "Close Window"), "Cmd+W"),
        }),
        MenuEntry::submenu(t("编辑", "Edit"), {
            standard(Predefined::Undo, t("撤销", "Undo")),
            standard(Predefined::Redo, t("重做", "Redo")),
            sep(),
            standard(Predefined::Cut, t("剪切", "Cut")),
            standard(Predefined::Copy, t("拷贝", "Copy")),
            standard(Predefined::Paste, t("粘贴", "Paste")),
            sep(),
            standard(Predefined::SelectAll, t("全选", "Select All")),
        }),
        MenuEntry::submenu(t("视图", "View"), {
            item("zoom-in", t("放大", "Zoom In"), "Cmd+="),
            item("zoom-out", t("缩小", "Zoom Out"), "Cmd+-"),
            item("zoom-reset", t("实际大小", "Actual Size"), "Cmd+0"),
            sep(),
            item("reload", t("重新加载", "Reload"), "Cmd+R"),
        }),
        MenuEntry::submenu(t("窗口", "Window"), {
            standard(Predefined::Minimize, t("最小化", "Minimize")),
            standard(Predefined::Maximize, t("缩放", "Zoom")),
        }),
        MenuEntry::submenu(t("帮助", "Help"), {
            item("update", t("检查更新", "Check for Updates")),
        }),
    };
}

// The three steps stop at the first failure, and the caller gets that step's message.
std::expected<void, std::string> install(const framework::App& app, const std::string& locale) {
    auto bar = framework::create_menu(app, framework::MenuKind::Bar, menu_bar_entries(locale));
    if (!bar) return std::unexpected(std::move(bar.error().message));
    framework::add_menu_listener(app, route);
    if (auto set = framework::set_menu_bar(app, *bar); !set) return std::unexpected(std::move(set.error().message));
    return {};
}

// Writing the command as JSON supplies the quotes and escapes any character that would end the
// literal early. "settings.open" becomes window.__velloroDispatchMenuCommand?.("settings.open").
// The `?.` makes the call a no-op while the page has not defined the function.
std::string page_menu_command_script(std::string_view command) {
    return "window.__velloroDispatchMenuCommand?.(" + platform::json::write_compact(std::string(command)) + ")";
}

void eval_main(const framework::App& app, const std::string& script) {
    auto webview = app.webview(web::main_label);
    if (!webview) return;
    if (!webview->eval(script)) app::diagnostics::report("could not run a menu action in the main window");
}

namespace {

// The focused window closes (window "main" hides through its close request); with none focused,
// window "main" hides.
void close_focused_window(const framework::App& app) {
    for (const auto& window : app.windows()) {
        // A window whose focus state cannot be read counts as not focused, so the search goes on.
        if (!window.is_focused().value_or(false)) continue;
        (void)window.close();
        // Returning here keeps the fallback below from also hiding window "main".
        return;
    }
    set_visible(app, false);
}

}  // namespace

// The page's own commands go through `page_menu_command_script`, the zoom items through the page's
// zoom object. In the zoom scripts `?.` tolerates a missing object, `catch` swallows a rejected
// promise, and `void` makes the script's result undefined instead of that promise.
void route(const framework::App& app, const framework::MenuEvent& event) {
    const std::string& id = event.id;
    if (id == "quit") tray::quit(app);
    else if (id == "settings") eval_main(app, page_menu_command_script("settings.open"));
    else if (id == "new-chat") eval_main(app, page_menu_command_script("session.new"));
    else if (id == "open-folder") eval_main(app, page_menu_command_script("workspace.add"));
    else if (id == "close-window") close_focused_window(app);
    else if (id == "zoom-in") eval_main(app, "void window.__velloroZoom?.step(1)?.catch?.(() => {})");
    else if (id == "zoom-out") eval_main(app, "void window.__velloroZoom?.step(-1)?.catch?.(() => {})");
    else if (id == "zoom-reset") eval_main(app, "void window.__velloroZoom?.setPercent(100)?.catch?.(() => {})");
    else if (id == "reload") {
        // Asks the webview itself and not a script, so reloading does not depend on what the page
        // has defined.
        if (auto webview = app.webview(web::main_label)) (void)webview->reload();
    }
}

// An item is handled before its own submenu, and the lists of the submenus are appended to the one
// returned. Items without a key equivalent are left out, so restoring does not touch them.
std::vector<SavedKey> suppress_menu(const framework::Menu& menu) {
    std::vector<SavedKey> saved;
    for (const auto& item : menu.items()) {
        // The key has to be read before it is cleared below; afterwards the menu no longer holds
        // it.
        if (auto key = item.key_equivalent(); !key.empty()) {
            saved.push_back({item, key});
            (void)item.set_key_equivalent({});
        }
        if (auto sub = item.submenu()) {
            auto inner = suppress_menu(*sub);
            saved.insert(saved.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
        }
    }
    return saved;
}

// Each entry names its own item, so the order of the list does not matter. A failure on one item
// is ignored and the rest are still restored.
void restore_keys(std::vector<SavedKey> saved) {
    for (const auto& entry : saved) (void)entry.item.set_key_equivalent(entry.key);
}

namespace {
// Touched on the main thread only: none while the key equivalents are in place.
thread_local std::optional<std::vector<SavedKey>> SUPPRESSED;
}  // namespace

std::expected<void, std::string> set_suppressed_on_main_thread(const framework::App& app, bool suppressed) {
    // The menu bar is looked up only for "on"; putting keys back works from the saved items alone.
    auto main_menu = suppressed ? framework::menu_bar(app) : std::nullopt;
    if (!suppressed) {
        // The exchange empties the state as it takes the list, so a second "off" finds nothing to
        // do and the next "on" collects the keys afresh.
        if (auto saved = std::exchange(SUPPRESSED, std::nullopt)) restore_keys(std::move(*saved));
        return {};
    }
    // By now the menu has no keys left to collect, so a new list would be empty and overwrite the
    // only record of the real ones.
    if (SUPPRESSED) return {};  // a second suppression keeps the first list
    // Nothing has been stored at this point, so a later "on" can still succeed.
    if (!main_menu) return std::unexpected(std::string("Main menu is not available"));
    SUPPRESSED = suppress_menu(*main_menu);
    return {};
}

std::expected<void, std::string> set_accelerators_suppressed(const framework::App& app, bool suppressed) {
    // Posting and waiting here would deadlock: the main thread would be blocked on a task only it
    // can run.
    if (app.on_main_thread()) return set_suppressed_on_main_thread(app, suppressed);
    auto answer = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = answer->get_future();
    auto posted = app.dispatch([app, suppressed, answer] {
        // The saved list is thread-local, so on another thread the task would see a different,
        // empty list.
        if (!app.on_main_thread()) return answer->set_value(std::unexpected(std::string("Menu operation did not run on the main thread")));
        answer->set_value(set_suppressed_on_main_thread(app, suppressed));
    });
    // A task that was not posted will not answer, so this returns before the wait.
    if (!posted) return std::unexpected(std::move(posted.error().message));
    try {
        return future.get();
    } catch (const std::future_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Answers null on success and rejects with the error text otherwise.
void shortcut_recording_set(web::command_table::Call& call, bool active) {
    if (auto done = set_accelerators_suppressed(call.app, active); !done) return call.responder.reject(std::move(done.error()));
    call.responder.resolve(nullptr);
}

}  // namespace velloro::shell::chrome::menu
