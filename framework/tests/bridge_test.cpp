// The command bridge as pages see it: who is calling, from which frame, and what they cannot forge.
#include <sys/types.h>

#include <csignal>
#include <dirent.h>

#include "app_fixture.hpp"
#include "http_server.hpp"
#include "temp_files.hpp"

namespace {

// Records each invocation's context and answers with it.
struct Recorder {
    // Guards calls, which the handler fills while the application runs; a test takes the same lock
    // when it reads them after run() has returned.
    std::mutex mutex;
    std::vector<fw::InvokeContext> calls;
    // The returned handler keeps `this`, so the Recorder has to outlive the application. The tests
    // declare it before the builder and the app, which are therefore destroyed first.
    fw::CommandHandler handler(std::function<void(fw::App&, const fw::Invocation&)> on_report = nullptr) {
        return [this, on_report](fw::App& app, fw::Webview&, fw::Invocation& inv, fw::Responder& r) {
            if (inv.command == "whoami") {
                {
                    // The inner block releases the lock before the responder is used.
                    std::lock_guard lock(mutex);
                    calls.push_back(inv.context);
                }
                // The answer comes from the context the framework attached to the call, not from
                // anything in the page's arguments, so a page learns how it was identified.
                r.resolve({{"url", inv.context.url}, {"main", inv.context.is_main_frame}});
                return true;
            }
            if (inv.command == "report") {
                // Answered before on_report runs, because on_report may end the application or
                // kill the web processes.
                r.resolve(nullptr);
                if (on_report) on_report(app, inv);
                return true;
            }
            // Any other command is turned down with the responder untouched.
            return false;
        };
    }
};

// The step runs after this function has returned, so it holds its own copies of url and deadline.
// When the deadline passes, the application ends with 124 and the tests' check that run() returns
// 0 fails.
fw::SetupStep open_main(std::string url, int deadline = 20) {
    return [url, deadline](fw::App& app) -> std::expected<void, std::string> {
        auto w = app.create_window({.label = "main", .title = "t", .inner_size = {500, 400}, .visible = true},
                                   {.url = url});
        if (!w) return std::unexpected(w.error().message);
        arm_deadline(app, deadline);
        return {};
    };
}

// The result goes back by fetch to the server that delivered the page, so it arrives even if the
// bridge refuses the call. handlerVisible is the text that typeof yields, hence the later
// comparison with the string "undefined".
constexpr std::string_view child_page = R"(<!doctype html><html><body><script>
(async () => {
  const out = { handlerVisible: typeof (window.webkit && window.webkit.messageHandlers &&
                                         window.webkit.messageHandlers.velloroInvoke) };
  // A forged request event naming the parent's URL: the relay takes the frame's own location instead.
  document.dispatchEvent(new CustomEvent('velloro-framework:invoke', { detail: JSON.stringify(
    { id: 999, command: 'whoami', args: '{}', url: 'velloro-app://localhost/main.html', top: true }) }));
  try { out.answer = await window.__velloroInvoke('whoami', {}); } catch (e) { out.error = e; }
  await fetch('/child-report', { method: 'POST', body: JSON.stringify(out) });
})();
</script>child</body></html>)";

TEST(Bridge, CrossOriginIframeIsSeenWithItsOwnUrlAndCannotForgeItsParent) {
    HttpServer server;
    server.route("/child.html", std::string(child_page));
    std::string main_page = "<!doctype html><html><body><iframe src=\"" + server.url("/child.html") +
                            "\"></iframe><script>window.__velloroInvoke('whoami', {});</script></body></html>";
    Recorder recorder;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler()).setup(open_main(fw::asset_url("main.html")));
    auto app = std::move(builder).build(test_context({{"main.html", html(main_page)}}));
    ASSERT_TRUE(app) << app.error().message;
    // run() occupies this thread, so a second one asks for the child's post and then ends the
    // application through a handle it holds by value.
    std::thread waiter([&, handle = app->handle()] {
        server.posts("/child-report");
        handle.exit(0);
    });
    EXPECT_EQ(app->run(nullptr), 0);
    waiter.join();

    auto report = nlohmann::json::parse(server.posts("/child-report").at(0));
    EXPECT_EQ(report["handlerVisible"], "undefined");
    EXPECT_EQ(report["answer"]["url"], server.url("/child.html"));
    EXPECT_EQ(report["answer"]["main"], false);
    std::lock_guard lock(recorder.mutex);
    // The pages can send three calls: one from the parent, the forged event and the child's own.
    // The check sets a minimum of two.
    ASSERT_GE(recorder.calls.size(), 2u);
    // The count alone could be met by the child's two calls, so the parent's call is tracked
    // separately.
    bool saw_parent = false;
    for (const auto& c : recorder.calls) {
        if (c.url == fw::asset_url("main.html")) {
            saw_parent = true;
            EXPECT_TRUE(c.is_main_frame);
        } else {
            // The forged event and the child's own call both carry the child's real location.
            EXPECT_EQ(c.url, server.url("/child.html"));
            EXPECT_FALSE(c.is_main_frame);
        }
        // Both frames live in one window, so the label is the same whichever frame called.
        EXPECT_EQ(c.window_label, "main");
    }
    EXPECT_TRUE(saw_parent);
}

TEST(Bridge, AdmitsOnlyTheOriginsOfTheWindowsCapability) {
    HttpServer server;
    // The outcome is sent with fetch because a `report` command from this page would be refused as
    // well.
    constexpr std::string_view page = R"(<!doctype html><script>
(async () => {
  let out;
  try { out = { answer: await window.__velloroInvoke('whoami', {}) }; } catch (e) { out = { error: e }; }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script>)";
    server.route("/page.html", std::string(page));
    Recorder recorder;
    fw::Builder builder;
    // "localhost" is not among the capability's patterns (only 127.0.0.1 is).
    builder.invoke_handler(recorder.handler()).setup(open_main(server.url("/page.html", "localhost")));
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    std::thread waiter([&, handle = app->handle()] {
        server.posts("/report");
        handle.exit(0);
    });
    EXPECT_EQ(app->run(nullptr), 0);
    waiter.join();
    auto report = nlohmann::json::parse(server.posts("/report").at(0));
    EXPECT_EQ(report["error"], "command `whoami` is not allowed from this page");
    std::lock_guard lock(recorder.mutex);
    // An empty list shows that the refusal came before the handler, not from it.
    EXPECT_TRUE(recorder.calls.empty());
}

// The page passes the answer to whoami on as the arguments of report, so `got` holds what the page
// actually received.
TEST(Bridge, LoopbackPageOfTheCapabilityCallsCommands) {
    HttpServer server;
    server.route("/page.html", "<!doctype html><script>window.__velloroInvoke('whoami', {}).then(a => "
                               "window.__velloroInvoke('report', a));</script>");
    Recorder recorder;
    nlohmann::json got;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler([&](fw::App& app, const fw::Invocation& inv) {
               got = inv.args;
               app.exit(0);
           }))
        .setup(open_main(server.url("/page.html")));
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_EQ(got["url"], server.url("/page.html"));
    EXPECT_EQ(got["main"], true);
}

TEST(Bridge, ArgumentsNestedDeeperThanTheLimitAreRefusedBeforeTheHandler) {
    // Raw invoke events, as any page of the window can send them: the text needs no serialiser.
    constexpr std::string_view page = R"(<!doctype html><script>
const nest = (n) => '{"k":' + '['.repeat(n) + ']'.repeat(n) + '}';
const answers = {};
document.addEventListener('velloro-framework:reply', (e) => {
  const m = JSON.parse(e.detail);
  answers[m.id] = m;
  if (Object.keys(answers).length === 3) window.__velloroInvoke('report', answers);
});
[[1, nest(200000)], [2, nest(127)], [3, nest(128)]].forEach(([id, args]) => document.dispatchEvent(
  new CustomEvent('velloro-framework:invoke', { detail: JSON.stringify({ id, command: 'echo', args }) })));
</script>)";
    // Counts the echo calls that reach the handler; of the three sent, one may.
    int echoed = 0;
    nlohmann::json got;
    fw::Builder builder;
    builder
        .invoke_handler([&](fw::App& app, fw::Webview&, fw::Invocation& inv, fw::Responder& r) {
            if (inv.command == "echo") ++echoed;
            r.resolve(nullptr);
            if (inv.command == "report") {
                got = inv.args;
                app.exit(0);
            }
            return true;
        })
        .setup(open_main("velloro-app://localhost/deep.html"));
    auto context = test_context({{"deep.html", html(page)}});
    auto app = std::move(builder).build(std::move(context));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    const std::string refused = "invalid args for command `echo`: the arguments are nested too deeply";
    // Object keys are strings in JSON, so the numeric ids 1 to 3 come back as "1" to "3".
    EXPECT_EQ(got["1"]["error"], refused) << got.dump();
    EXPECT_EQ(got["2"]["ok"], true) << got.dump();  // the object and 127 arrays: within the limit
    // One array more than the accepted case: 128 arrays inside the object make 129 levels against
    // 128, which pins the limit exactly.
    EXPECT_EQ(got["3"]["error"], refused) << got.dump();
    EXPECT_EQ(echoed, 1);
}

TEST(Bridge, AssetSchemeAnswersWithRealStatusAndHeaders) {
    constexpr std::string_view page = R"(<!doctype html><script>
(async () => {
  const missing = await fetch('/missing.js');
  const self = await fetch('/page.html?x=1');
  await window.__velloroInvoke('report', {
    missingStatus: missing.status, missingText: await missing.text(),
    status: self.status, csp: self.headers.get('content-security-policy'),
    type: self.headers.get('content-type'), origin: location.origin, secure: isSecureContext });
})();
</script>)";
    nlohmann::json got;
    Recorder recorder;
    fw::Builder builder;
    builder.invoke_handler(recorder.handler([&](fw::App& app, const fw::Invocation& inv) {
               got = inv.args;
               app.exit(0);
           }))
        .setup(open_main(fw::asset_url("page.html")));
    auto context = test_context({{"page.html", html(page)}});
    // The context is copied here, not moved, because its policy is compared with the served header
    // after the run.
    auto app = std::move(builder).build(context);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    EXPECT_EQ(got["missingStatus"], 404);
    EXPECT_EQ(got["missingText"], "Not Found");
    // The page fetched itself as /page.html?x=1, so this also shows that the query plays no part
    // in finding the asset.
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["csp"], context.content_security_policy);
    EXPECT_EQ(got["type"], "text/html; charset=utf-8");
    EXPECT_EQ(got["origin"], "velloro-app://localhost");
    EXPECT_EQ(got["secure"], true);
}

TEST(Bridge, WorkerThreadReachesThePageThroughTheMainThread) {
    nlohmann::json got;
    std::optional<fw::Error> off_main_error;
    Recorder recorder;
    fw::Builder builder;
    std::thread worker;
    builder.invoke_handler(recorder.handler([&](fw::App& app, const fw::Invocation& inv) {
               got = inv.args;
               app.exit(0);
           }))
        .setup([&](fw::App& app) -> std::expected<void, std::string> {
            fw::WebviewOptions view{.url = fw::asset_url("blank.html")};
            // `app` is captured by value because the reference given to the setup step may not
            // outlive it; the test's own locals are captured by reference.
            view.on_page_load = [&, app](fw::Webview& w, fw::PageLoadEvent e, const std::string&) {
                // Assigning to a thread that is still joinable terminates the program, so a
                // further Finished event must not start a second worker.
                if (e != fw::PageLoadEvent::Finished || worker.joinable()) return;
                worker = std::thread([&, app, w] {
                    // Toolkit calls off the main thread are refused, not run.
                    auto direct = w.eval("1");
                    if (!direct) off_main_error = direct.error();
                    EXPECT_TRUE(w.url().has_value());  // readable from any thread
                    // The task may run after the worker's lambda has ended, so it carries its own
                    // copy of w.
                    auto posted = app.dispatch([w] {
                        (void)w.eval("window.__velloroInvoke('report', { from: 'worker', title: document.title })");
                    });
                    EXPECT_TRUE(posted);
                });
            };
            auto w = app.create_window({.label = "main", .title = "t", .visible = true}, std::move(view));
            if (!w) return std::unexpected(w.error().message);
            arm_deadline(app, 20);
            return {};
        });
    auto app = std::move(builder).build(test_context({{"blank.html", html("<title>blank page</title>")}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    // Joining first makes the worker's write to off_main_error visible to the checks below.
    worker.join();
    EXPECT_EQ(got["from"], "worker");
    EXPECT_EQ(got["title"], "blank page");
    ASSERT_TRUE(off_main_error);
    EXPECT_EQ(off_main_error->message, "this operation must run on the main thread");
}

// Web processes are our children: find them by name.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        // Names that are not numbers, such as "self" or "..", give 0 and are skipped.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string line = velloro::testing::read_text("/proc/" + std::string(e->d_name) + "/stat");
        // The name may itself contain parentheses, so it ends at the last closing one.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        // Skips the four characters ") S " after the name: in "812 (WebKitWebProces) S 640" the
        // bracket is at 20 and the parent's pid starts at 24.
        int ppid = atoi(line.c_str() + close + 4);
        // Linux cuts this name to 15 characters, so the final "s" of WebKitWebProcess is absent.
        // The parent check leaves out web processes of other programs.
        if (comm.starts_with("WebKitWebProces") && ppid == getpid()) out.push_back(pid);
    }
    closedir(d);
    return out;
}

// The first load reports an empty search, which kills the web process; the termination callback
// then loads the page with ?again, and that second report ends the run.
TEST(Bridge, CrashedWebProcessIsReportedAndTheBridgeWorksAfterReload) {
    std::vector<fw::TerminationReason> reasons;
    int loads = 0;
    nlohmann::json got;
    Recorder recorder;
    fw::Builder builder;
    builder
        .on_web_content_terminated([&](fw::App&, fw::Webview& w, fw::TerminationReason reason) {
            reasons.push_back(reason);
            EXPECT_EQ(w.label(), "main");
            // The query tells the second load from the first, although both show the same asset.
            EXPECT_TRUE(w.load_url(fw::asset_url("page.html?again")));
        })
        .invoke_handler(recorder.handler([&](fw::App& app, const fw::Invocation& inv) {
            if (inv.args["search"] == "?again") {
                got = inv.args;
                app.exit(0);
                return;
            }
            ++loads;
            for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
        }))
        .setup(open_main(fw::asset_url("page.html")));
    auto app = std::move(builder).build(test_context(
        {{"page.html", html("<script>window.__velloroInvoke('report', { search: location.search })</script>")}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
    // A second plain load would raise this count and kill the new process too.
    EXPECT_EQ(loads, 1);
    // Asserted, not expected, because the next line reads the first element.
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], fw::TerminationReason::Crashed);
    EXPECT_EQ(got["search"], "?again");
}

}  // namespace
