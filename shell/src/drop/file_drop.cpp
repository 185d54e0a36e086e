/*
 * Binds a drop controller to a real webview: the port passes the controller's questions and orders
 * on to the framework, and the installer routes the entered, exited and dropped events to the
 * controller. A drop is answered by the handler's return value, or held and settled later through
 * the port under its drag id. The handlers share ownership of the controller, which is built with
 * the port, so it lives at least as long as they do.
 */
#include "drop/file_drop.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/diagnostics.hpp"
#include "app/shell.hpp"
#include "drop/drop_controller.hpp"
#include "web/dispatcher.hpp"

namespace velloro::shell::drop {
namespace {

class WebviewPort : public DropPort {
public:
    WebviewPort(framework::App app, framework::Webview webview) : app_(std::move(app)), webview_(std::move(webview)) {}

    std::string page_url() override { return webview_.url().value_or(""); }
    bool is_live_web_page(std::string_view url) override {
        auto shell = app_.try_state<app::Shell>();
        if (!shell) return false;
        auto view = shell->view.lock();
        return web::dispatcher::authorize_web_command(view->page, view->web_login_url, url).has_value();
    }
    std::filesystem::path home() override {
        // An empty HOME counts as unset; the user database is asked next, and the root directory
        // is the last resort.
        if (const char* home = std::getenv("HOME"); home && *home) return home;
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
        return "/";
    }
    void evaluate(const std::string& script) override { (void)webview_.eval(script); }
    void perform_held(DragId drag, std::optional<std::vector<std::string>> uris) override {
        (void)webview_.perform_held_drop(drag, std::move(uris));
    }
    void cancel_held(DragId drag) override { (void)webview_.cancel_held_drop(drag); }
    void request_data(DragId drag, const std::string& target, std::function<void(std::optional<std::string>)> done) override {
        // `done` is passed on as a copy because it is still needed here: a request that is refused
        // answers at once with nothing, so the controller is not left waiting.
        if (!webview_.request_drag_data(drag, target, done)) done(std::nullopt);
    }
    void in_background(std::function<StageOutcome()> work, std::function<void(StageOutcome)> done) override {
        // `work` runs on the blocking pool, and its outcome is posted back through the app so that
        // `done` does not run on the worker thread.
        auto spawned = app_.spawn_blocking([app = app_, work, done] {
            auto outcome = work();
            (void)app.dispatch([done, outcome] { done(outcome); });
        });
        // Exiting: the staging directory goes with the program.
        if (!spawned) done(StageOutcome{std::nullopt, {"open source", ECANCELED, StageAction::Fail}});
    }
    void diagnostic(std::string_view step, int error) override {
        app::diagnostics::report("macOS file drop staging failed at {} (errno={})", step, error);
    }

private:
    framework::App app_;
    framework::Webview webview_;
};

}  // namespace

void install_file_drop(const framework::App& app, const framework::Webview& webview, const std::filesystem::path& stage) {
    auto controller = std::make_shared<DropController>(stage, std::make_shared<WebviewPort>(app, webview));
    framework::DropHandlers handlers;
    handlers.entered = [controller](framework::Webview&, DragId drag) { controller->entered(drag); };
    handlers.exited = [controller](framework::Webview&, DragId drag) { return controller->exited(drag); };
    handlers.dropped = [controller](framework::Webview&, const framework::DropOffer& offer) {
        return controller->dropped(offer);
    };
    // A webview that cannot take the handlers keeps the webview's own drops.
    (void)webview.set_drop_handlers(std::move(handlers));
}

}  // namespace velloro::shell::drop
