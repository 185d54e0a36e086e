#include "chrome/context_menu.hpp"

#include "app/diagnostics.hpp"
#include "app/shell.hpp"
#include "web/window_commands.hpp"

namespace velloro::shell::chrome::context_menu {

std::string reload_label() { return framework::webview_engine_text("_Reload"); }

std::expected<void, std::string> install(const framework::App& app, const framework::Window& window) {
    framework::MenuEntry reload = framework::MenuEntry::item(std::string(reload_id), reload_label());
    reload.mnemonic = true;
    auto menu = framework::create_menu(app, framework::MenuKind::Popup, {std::move(reload)});
    if (!menu) return std::unexpected(std::move(menu.error().message));
    if (!app.try_state<PageMenu>()) app.manage(PageMenu{std::move(*menu)});
    auto webview = window.webview();
    framework::add_window_menu_listener(window, [webview](const framework::App&, const framework::MenuEvent& event) {
        if (event.id != reload_id || !webview) return;
        if (auto reloaded = webview->reload(); !reloaded)
            app::diagnostics::report("could not reload the desktop page: {}", reloaded.error().message);
    });
    return {};
}

std::expected<void, std::string> show_page_menu(const framework::App& app, const framework::Webview& webview, double x,
                                                double y) {
    auto& menu = app.state<PageMenu>();
    const double percent = app.state<app::Shell>().zoom->lock()->percent;
    auto window = web::window_commands::window_of(app, webview);
    if (!window) return std::unexpected(std::move(window.error()));
    if (auto shown = framework::popup_menu(*window, menu.menu, x * percent / 100, y * percent / 100); !shown)
        return std::unexpected(std::move(shown.error().message));
    return {};
}

void show_page_menu_command(web::command_table::Call& call, double x, double y) {
    if (auto shown = show_page_menu(call.app, call.webview, x, y); !shown) return call.responder.reject(std::move(shown.error()));
    call.responder.resolve(nullptr);
}

}  // namespace velloro::shell::chrome::context_menu
