/*
 * The page script is tested first as text and then at work in a real window. In the window test
 * the page raises synthetic key and mouse events, the injected script turns them into commands,
 * and the invoke handler appends those to a list. Marker commands sent by the page itself divide
 * the list into steps, so the order shows which event caused which command. The last marker ends
 * the event loop, and the list is compared afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <velloro/framework.hpp>

#include "shell_test_support.hpp"
#include "velloro/platform/command.hpp"
#include "web/page_bridge.hpp"

namespace nav = velloro::shell::web::navigation;

TEST(PageBridge, WritesTheConfigurationIntoAScriptThatParses) {
    const std::string script = nav::initialization_script(125, "42-17");
    EXPECT_TRUE(script.starts_with("window.__VELLORO_DESKTOP_SHELL__ = true;\n"));
    // The whole call is compared as one string, so key order and spacing count as well as the
    // values. The zoom of 125 and the boot id come from the two arguments.
    EXPECT_NE(script.find("__velloroDesktopShellInit({\"appOrigin\":\"velloro-app://localhost\",\"bootId\":\"42-17\","
                          "\"initialZoomPercent\":125,\"isMacos\":true,\"isWindows\":false,\"loading\":\"/loading.html\","
                          "\"onboarding\":\"/onboarding.html\",\"sidebarBrowserVersion\":1,\"supportsSidebarBrowser\":true,"
                          "\"zoomLadder\":[50,67,75,80,90,100,110,125,150,175,200]});"),
              std::string::npos);
    // A placeholder left in the script would mean that the configuration was not substituted
    // everywhere.
    EXPECT_EQ(script.find("__VELLORO_CONFIG__"), std::string::npos);

    TempDir tmp;
    // The quotation mark would end a string literal early if it were not escaped. The --check
    // option makes node parse the file without running it, so no browser objects are needed.
    write_text(tmp.path() / "bridge.js", nav::initialization_script(100, "a\"b</script>"));
    auto checked = velloro::platform::Command("node").arg("--check").arg((tmp.path() / "bridge.js").string()).output();
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->status.success()) << checked->stderr_bytes;
}

// The script on an embedded page of a real window: the commands it sends for keys and pointer gestures,
// raised here as the page's own events.
TEST(PageBridge, EmbeddedPagesZoomWithControlAndMoveTheWindowOnlyOnceThePointerMoves) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the harness's display";
    namespace fw = velloro::framework;
    // The first press moves from x 100 to 101, too little to count as a drag, and then to 130,
    // which starts one. The further move to 160 must not start a second. The later press with a
    // click count of 2 stands for a double click on the title bar. Both keys are pressed with
    // different modifiers, Control for the first and Meta for the second.
    constexpr std::string_view page = R"(<!doctype html><html><body>
<div class="topbar" data-window-drag style="height:40px"><span id="title">Velloro</span></div>
<script>
const fire = (type, init, target) => (target || window).dispatchEvent(
  type.startsWith('key') ? new KeyboardEvent(type, init) : new MouseEvent(type, Object.assign({ bubbles: true }, init)));
window.addEventListener('load', () => setTimeout(() => {
  const bar = document.getElementById('title');
  window.__velloroInvoke('mark', { step: 'keys' });
  fire('keydown', { key: '=', code: 'Equal', ctrlKey: true });
  fire('keydown', { key: '-', code: 'Minus', metaKey: true });
  window.__velloroInvoke('mark', { step: 'press' });
  fire('mousedown', { button: 0, buttons: 1, detail: 1, screenX: 100, screenY: 10 }, bar);
  fire('mousemove', { buttons: 1, screenX: 101, screenY: 10 }, bar);
  window.__velloroInvoke('mark', { step: 'move' });
  fire('mousemove', { buttons: 1, screenX: 130, screenY: 20 }, bar);
  fire('mousemove', { buttons: 1, screenX: 160, screenY: 30 }, bar);
  fire('mouseup', { button: 0, screenX: 160, screenY: 30 }, bar);
  window.__velloroInvoke('mark', { step: 'double' });
  fire('mousedown', { button: 0, buttons: 1, detail: 1, screenX: 100, screenY: 10 }, bar);
  fire('mouseup', { button: 0, detail: 1 }, bar);
  fire('mousedown', { button: 0, buttons: 1, detail: 2, screenX: 100, screenY: 10 }, bar);
  fire('mouseup', { button: 0, detail: 2 }, bar);
  fire('dblclick', { button: 0, detail: 2 }, bar);
  window.__velloroInvoke('mark', { step: 'end' });
}, 100));
</script></body></html>)";
    // The handler holds this list by reference, so it has to outlive the run of the application.
    std::vector<std::string> seen;
    fw::Builder builder;
    builder
        .invoke_handler([&](fw::App& app, fw::Webview&, fw::Invocation& inv, fw::Responder& r) {
            // The reply is sent before any filtering, so commands left out of the list are
            // answered too.
            r.resolve(nullptr);
            // The start-up synchronisation and the theme are not under test here.
            if (inv.command == "window_zoom_get" || inv.command == "window_visibility_get" ||
                inv.command == "window_chrome_state" || inv.command == "window_set_theme")
                return true;
            // A marker is stored as its step name alone. Other commands get their arguments
            // appended as JSON, unless these are empty.
            seen.push_back(inv.command == "mark" ? inv.args["step"].get<std::string>()
                                                 : inv.command + (inv.args.empty() ? "" : " " + inv.args.dump()));
            if (seen.back() == "end") app.exit(0);
            return true;
        })
        .setup([](fw::App& app) -> std::expected<void, std::string> {
            // If the end marker never arrives, this thread stops the application after 20 seconds
            // with code 124. It holds its own copy of app, because it is detached and outlives the
            // setup call.
            std::thread([app] {
                std::this_thread::sleep_for(std::chrono::seconds(20));
                app.exit(124);
            }).detach();
            // The label has to match the window name in the capability list below.
            auto w = app.create_window({.label = "main", .title = "t", .inner_size = {500, 300}, .visible = true},
                                       {.url = "velloro-app://localhost/loading.html",
                                        .scripts = {{nav::initialization_script(100, "1-1"), true}}});
            if (!w) return std::unexpected(w.error().message);
            return {};
        });
    fw::Context context;
    context.program_name = "page-bridge-tests";
    context.assets.emplace("loading.html", fw::Asset{page, "text/html; charset=utf-8"});
    // The page carries an inline script and an inline style, which the policy would block without
    // unsafe-inline.
    context.content_security_policy = "default-src 'self' 'unsafe-inline'";
    context.capabilities = {{"test", {"main"}, true, {}}};
    auto app = std::move(builder).build(std::move(context));
    ASSERT_TRUE(app) << app.error().message;
    // The end marker gives 0 and the timeout gives 124, so a hang shows up here before the list is
    // compared.
    EXPECT_EQ(app->run(nullptr), 0);
    // Nothing stands between press and move, so a shift of one pixel starts no drag. The Meta key
    // leaves no entry either, and the double click gives one maximize command although both a
    // second press and a dblclick event are raised.
    EXPECT_EQ(seen, (std::vector<std::string>{"keys", "window_zoom_step {\"delta\":1}", "press", "move",
                                              "window_start_dragging", "double", "window_toggle_maximize", "end"}));
}
