// chrome_app.hpp — a real application with a `Shell`, the program's window-event handler and command
// dispatcher, and window "main" on a probe page: the page records the hidden-state pushes and reports
// them, and the answers of the commands it is asked to run. A script of steps drives it on the main
// thread: each step acts, then waits for its condition.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <velloro/framework.hpp>

#include "app/events.hpp"
#include "app/shell.hpp"
#include "test_support.hpp"
#include "web/dispatcher.hpp"

namespace chrome_app {

namespace fw = velloro::framework;
namespace app = velloro::shell::app;

// Each kind of report has its own key (push, menu, command, dark or loaded), and the readers below
// pick reports by that key. ask catches a rejection and reports it as error, so a refused command
// is recorded like an answered one. The loaded report comes last, when the functions above it are
// already defined and a step may call them.
inline constexpr std::string_view probe_page = R"(<!doctype html><html><body><p>probe</p><script>
const report = (entry) => window.__velloroInvoke('report', entry);
window.__velloroSetWindowHidden = (hidden, revision) => report({ push: [hidden, revision] });
window.__velloroDispatchMenuCommand = (command) => report({ menu: command });
window.__velloroZoom = {
  step: (delta) => { report({ menu: 'step ' + delta }); return Promise.resolve(); },
  setPercent: (percent) => { report({ menu: 'percent ' + percent }); return Promise.resolve(); },
};
window.ask = async (command, args) => {
  try { report({ command, value: await window.__velloroInvoke(command, args || {}) }); }
  catch (e) { report({ command, error: String(e) }); }
};
window.media = () => report({ dark: matchMedia('(prefers-color-scheme: dark)').matches });
report({ loaded: true });
</script></body></html>)";

// act runs once, then done is asked again and again until it returns true; what names the step in
// the failure message.
struct Step {
    std::function<void(const fw::App&)> act;
    std::function<bool(const fw::App&)> done;
    std::string what;
};

class ChromeApp {
public:
    ChromeApp() {
        // The second half of the channel is a local that ends with the constructor, so no test
        // here takes requests from it.
        auto [web_start, requests] = app::channel::make<velloro::shell::web::web_service::WebStart>();
        (void)requests;
        // Held by shared_ptr because run() also hands it to the builder; a test can then inspect
        // the same state that the commands and event handlers change.
        shell = std::shared_ptr<app::Shell>(new app::Shell{
            .launcher = std::make_shared<velloro::shell::web::launcher::Launcher>(
                velloro::shell::web::launcher::FoundAt{}, dir.path(), true),
            .web_start = std::move(web_start),
            .locale = "en-US",
            .window_state = velloro::shell::chrome::window_state::Store::load(dir.path()),
            .zoom = std::make_shared<app::Locked<velloro::shell::chrome::zoom::ZoomController>>(),
            .last_saved_zoom = std::make_shared<app::Locked<std::optional<std::uint16_t>>>(std::uint16_t{100}),
            .notifications = std::make_shared<app::Locked<velloro::shell::notifications::NotificationController>>(),
            .last_saved_notifications =
                std::make_shared<app::Locked<std::optional<velloro::shell::notifications::NotificationRecord>>>(),
            .downloads = std::make_shared<velloro::shell::downloads::DownloadManager>(),
            .sidebar = velloro::shell::chrome::sidebar_webview::SidebarBrowserManager::create(),
        });
    }

    // Runs the steps in order, each at most `limit`; the window "main" exists (hidden) before the first.
    void run(std::vector<Step> steps, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        fw::Builder builder;
        builder.dialogs().manage(shell);
        // Only "report" is answered here; every other command goes to the program's own
        // dispatcher, so the tests exercise the real routes.
        builder.invoke_handler([this](fw::App& a, fw::Webview& view, fw::Invocation& inv, fw::Responder& responder) {
            if (inv.command != "report") return velloro::shell::web::dispatcher::dispatch(a, view, inv, responder);
            std::lock_guard lock(mutex);
            reports.push_back(inv.args);
            responder.resolve(nullptr);
            return true;
        });
        builder.on_window_event(app::handle_window_event);
        builder.setup([this, steps = std::move(steps), limit](fw::App& a) -> std::expected<void, std::string> {
            auto main = a.create_window({.label = "main", .title = "main", .inner_size = {600, 400}, .visible = false},
                                        {.url = fw::asset_url("/probe.html")});
            if (!main) return std::unexpected(main.error().message);
            *shell->occlusion_observer.lock() = velloro::shell::chrome::visibility::macos_occlusion::observe_window(*main, a);
            // A limit of 90 seconds on the whole run, beside the limit of each step. It sits on
            // its own thread, so its clock runs even while a step's act blocks the main thread.
            // Exit code 124 tells this ending from a step's own timeout.
            std::thread([a] {
                std::this_thread::sleep_for(std::chrono::seconds(90));
                a.exit(124);
            }).detach();
            // Shared, because each poll hands the list on to a thread and back to the main thread,
            // long after this setup function has returned.
            auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
            // The page must be ready before a step evaluates script in it. This extra step takes
            // index 0, so a failure message that says step 1 means the caller's first step.
            shared->insert(shared->begin(), Step{[](const fw::App&) {}, [this](const fw::App&) { return loaded(); }, "loaded"});
            next(a, shared, 0, limit);
            return {};
        });
        fw::Context context;
        context.program_name = "shell-chrome-tests";
        context.assets.emplace("probe.html", fw::Asset{probe_page, "text/html; charset=utf-8"});
        context.capabilities = {{"test", {"main"}, true, {}}};
        auto application = std::move(builder).build(std::move(context));
        ASSERT_TRUE(application) << application.error().message;
        // 0 comes from next() after the last step, 125 from a step that ran out of time and 124
        // from the thread above, so both timeouts fail here too.
        EXPECT_EQ(application->run(nullptr), 0);
    }

    // Returns a copy made under the lock, so callers can walk the reports while new ones arrive.
    std::vector<nlohmann::json> all() {
        std::lock_guard lock(mutex);
        return reports;
    }
    // The pushes the page received, as [hidden, revision] pairs.
    std::vector<nlohmann::json> pushes() {
        std::vector<nlohmann::json> out;
        for (const auto& r : all())
            if (r.contains("push")) out.push_back(r["push"]);
        return out;
    }
    // The last answer reported for `command`, or null.
    nlohmann::json answer(const std::string& command) {
        // Later matches overwrite earlier ones, so the last one wins. The result is the whole
        // report, with command beside value or error; it stays null when nothing matched.
        nlohmann::json found;
        for (const auto& r : all())
            if (r.value("command", "") == command) found = r;
        return found;
    }
    std::vector<std::string> menu_commands() {
        std::vector<std::string> out;
        for (const auto& r : all())
            if (r.contains("menu")) out.push_back(r["menu"]);
        return out;
    }
    bool loaded() {
        for (const auto& r : all())
            if (r.contains("loaded")) return true;
        return false;
    }
    // The script's own result is dropped; what it does is seen through the reports it causes.
    static void eval(const fw::App& a, const std::string& script) { (void)a.webview("main")->eval(script); }

    // Declared before shell, so it exists when the constructor uses its path, and it is destroyed
    // after this object's reference to the shell is released.
    TempDir dir;
    std::shared_ptr<app::Shell> shell;

private:
    void next(const fw::App& a, std::shared_ptr<std::vector<Step>> steps, std::size_t i, std::chrono::milliseconds limit) {
        if (i == steps->size()) return a.exit(0);
        (*steps)[i].act(a);
        // The deadline is set after act has returned, so the limit covers only the wait for the
        // condition.
        wait(a, steps, i, std::chrono::steady_clock::now() + limit, limit);
    }
    void wait(const fw::App& a, std::shared_ptr<std::vector<Step>> steps, std::size_t i,
              std::chrono::steady_clock::time_point until, std::chrono::milliseconds limit) {
        // Asked before the clock is read, so a condition that comes true late still passes if this
        // poll sees it.
        if ((*steps)[i].done(a)) return next(a, steps, i + 1, limit);
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "step " << i << " (" << (*steps)[i].what << ") did not finish; reports: "
                          << nlohmann::json(all()).dump();
            return a.exit(125);
        }
        // The pause of 40 ms happens off the main thread. Sleeping there would stop the event loop
        // that delivers the very reports the condition waits for; dispatch then brings the next
        // check back.
        std::thread([this, a, steps, i, until, limit] {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            (void)a.dispatch([this, a, steps, i, until, limit] { wait(a, steps, i, until, limit); });
        }).detach();
    }

    // Guards reports; it is not recursive, so code that holds it must not call all() or the
    // readers built on it.
    std::mutex mutex;
    std::vector<nlohmann::json> reports;
};

}  // namespace chrome_app
