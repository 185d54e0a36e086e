#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "app/shell.hpp"
#include "shell_test_support.hpp"
#include "web/core_commands.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cc = velloro::shell::web::core_commands;
using velloro::shell::web::core_commands::Caller;
using velloro::shell::app::Locked;
using velloro::shell::web::Page;
using velloro::shell::app::Shell;
using velloro::shell::web::Status;
using velloro::shell::web::View;
using velloro::shell::web::launcher::FoundAt;
using velloro::shell::web::launcher::Launcher;
using velloro::shell::web::launcher::Surface;
namespace page = velloro::shell::web::page;
namespace web_url = velloro::shell::web::web_url;

namespace {

// Members not named in the initializer keep their defaults. The receiver is destroyed on return,
// so nothing reads what is sent through web_start.
std::shared_ptr<Shell> make_shell(std::shared_ptr<Launcher> launcher, Page page, std::string locale = "en") {
    auto [sender, receiver] = velloro::shell::app::channel::make<velloro::shell::web::web_service::WebStart>();
    (void)receiver;
    View view;
    view.page = std::move(page);
    return std::shared_ptr<Shell>(new Shell{
        .launcher = std::move(launcher),
        .view = Locked<View>(std::move(view)),
        .web_start = std::move(sender),
        .locale = std::move(locale),
        .boot_id = "1-1",
    });
}

// A blocking pool of plain threads, joined at the end; the main thread is a queue the test drains.
class TestRuntime {
public:
    // The threads are taken out under the lock but joined without it: a task still running may
    // post to the main queue, which needs the same mutex. Tasks left in the main queue are never
    // run.
    ~TestRuntime() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    // A false flag makes that side refuse its tasks with an error, as a closed pool or an ended
    // event loop would. The lambdas keep a pointer to this object, so the Runtime must not be used
    // after it is gone.
    cc::Runtime runtime(bool pool_open = true, bool main_open = true) {
        return cc::Runtime{
            [this, pool_open](std::function<void()> task) -> std::expected<void, std::string> {
                if (!pool_open) return std::unexpected("the blocking pool is closed");
                std::lock_guard lock(mutex_);
                threads_.emplace_back(std::move(task));
                return {};
            },
            [this, main_open](std::function<void()> task) -> std::expected<void, std::string> {
                if (!main_open) return std::unexpected("the event loop has ended");
                std::lock_guard lock(mutex_);
                main_.push_back(std::move(task));
                return {};
            },
        };
    }
    // Tasks run without the lock, so one of them may post another; that one waits for the next
    // call and is not in the returned count. Tests use the count to tell whether a command reached
    // the main thread.
    std::size_t run_main() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(main_);
        }
        for (auto& t : tasks) t();
        return tasks.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<std::function<void()>> main_;
};

const char* const app_page = "velloro-app://localhost/onboarding.html";

class CoreCommands : public ::testing::Test {
protected:
    CoreCommands()
        : tmp(),
          config_env("STANDIN_VELLORO_CONFIG", (tmp.path() / "config").string()),
          log_env("STANDIN_VELLORO_LOG", (tmp.path() / "log").string()),
          data_env("VELLORO_DATA_DIR", std::nullopt) {}
    // Stops the service a test may have started, while the temporary folder and the environment
    // still exist. A launcher without a path has nothing to run.
    ~CoreCommands() override {
        if (launcher->path()) (void)launcher->execute({"stop"}, false);
    }
    void configure(const std::string& text) { write_text(tmp.path() / "config", text); }
    std::vector<nlohmann::json> calls() { return read_json_lines(tmp.path() / "log"); }
    std::vector<std::vector<std::string>> commands() {
        std::vector<std::vector<std::string>> out;
        for (auto& c : calls()) {
            auto argv = c["argv"].get<std::vector<std::string>>();
            argv.erase(argv.begin());
            out.push_back(argv);
        }
        return out;
    }
    // Replaces shell with a new one that holds the given page and the current launcher, so a
    // launcher swapped in by a test takes effect at the next call. An empty webview_url means the
    // caller is the page itself, not a frame inside it.
    cc::Env env(Page page, std::string frame_url = app_page, std::string webview_url = "") {
        shell = make_shell(launcher, std::move(page));
        return with_caller(frame_url, webview_url.empty() ? frame_url : webview_url);
    }
    cc::Env with_caller(std::string frame_url, std::string webview_url, std::string label = "main") {
        cc::Env e{shell, runtime.runtime(), Caller{std::move(label), std::move(webview_url), std::move(frame_url)}};
        e.web_timing.readiness_deadline = 10s;
        e.web_timing.poll_waiting = 50ms;
        e.launch_timing = {1s, 25ms, 250ms};
        return e;
    }
    // Runs a body and waits for its answer.
    template <class F> cc::Answer call(F body) {
        auto promise = std::make_shared<std::promise<cc::Answer>>();
        auto future = promise->get_future();
        // Only the first answer reaches the promise; a second set_value would throw. The promise
        // and the counter are shared, so an answer after the time limit still finds them alive.
        auto answered = std::make_shared<std::atomic<int>>(0);
        body([promise, answered](cc::Answer a) {
            if (answered->fetch_add(1) == 0) promise->set_value(std::move(a));
        });
        // The limit is twice the 10 second readiness deadline set in with_caller, which leaves a
        // service that does not get ready time to answer with its own error first.
        if (future.wait_for(20s) != std::future_status::ready) return std::unexpected("<no answer>");
        return future.get();
    }
    void set_web(const std::string& login) {
        auto v = shell->view.lock();
        v->page = page::Web{};
        v->web_login_url = web_url::parse(login);
    }

    TempDir tmp;
    ScopedEnv config_env, log_env, data_env;
    std::shared_ptr<Launcher> launcher =
        std::make_shared<Launcher>(FoundAt{VELLORO_STANDIN_LAUNCHER}, tmp.path() / "data", true);
    std::shared_ptr<Shell> shell;
    // Declared last, so it is destroyed first: its threads are joined while shell, launcher and
    // tmp still exist.
    TestRuntime runtime;
};

}  // namespace

// Compares the exact text, as the member order is part of what is checked. Optional members
// without a value are left out, while empty strings and false are written.
TEST(CoreRecords, KeepTheirMemberOrderAndLeaveAbsentMembersOut) {
    cc::PageState state{true, "zh-CN", "0.49.1", "macos", Status::Error, "boom", true, "http://127.0.0.1:5",
                        "http://127.0.0.1:5/?token=t"};
    EXPECT_EQ(state.to_json().dump(),
              R"({"codexDesktopInstalled":true,"locale":"zh-CN","version":"0.49.1","platform":"macos",)"
              R"("status":"error","message":"boom","webRunning":true,"webUrl":"http://127.0.0.1:5",)"
              R"("webLoginUrl":"http://127.0.0.1:5/?token=t"})");
    EXPECT_EQ(cc::PageState{}.to_json().dump(),
              R"({"codexDesktopInstalled":false,"locale":"","version":"","platform":"macos","status":"starting",)"
              R"("webRunning":false})");
    EXPECT_EQ((cc::WebAccessInfo{"http://x", "http://x/?token=t"}.to_json().dump()),
              R"({"webUrl":"http://x","webLoginUrl":"http://x/?token=t"})");
}

TEST_F(CoreCommands, GetStateReportsTheLoadingStatusWithoutRunningTheLauncher) {
    auto state = call([&](cc::Reply r) { cc::get_state(env(page::Loading{Status::Error, "Web failed"}), r); });
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->dump(),
              R"({"codexDesktopInstalled":false,"locale":"en","version":"0.49.1","platform":"macos",)"
              R"("status":"error","message":"Web failed","webRunning":false})");
    EXPECT_TRUE(calls().empty());
}

TEST_F(CoreCommands, GetStateOnOnboardingAsksTheLauncherAndFailureMeansNotInstalled) {
    configure("launch.installed=1\n");
    auto installed = call([&](cc::Reply r) { cc::get_state(env(page::Onboarding{}), r); });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ((*installed)["codexDesktopInstalled"], true);
    EXPECT_EQ((*installed)["status"], "starting");
    EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{{"launch-prefs", "get", "--json"}}));

    // A launcher with no path cannot run. The command still answers with a state, and the failed
    // question shows only as false.
    launcher = std::make_shared<Launcher>(FoundAt{std::nullopt}, tmp.path() / "data", true);
    auto missing = call([&](cc::Reply r) { cc::get_state(env(page::Onboarding{}), r); });
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ((*missing)["codexDesktopInstalled"], false);
}

TEST_F(CoreCommands, TheLoginUrlGoesOnlyToOwnPagesAndTheLiveWebPage) {
    auto e = env(page::Onboarding{});
    auto access = call([&](cc::Reply r) { cc::ensure_web_access(e, r); });
    ASSERT_TRUE(access) << access.error();
    const std::string web_url = (*access)["webUrl"];
    const std::string login = (*access)["webLoginUrl"];
    EXPECT_TRUE(login.starts_with(web_url + "/?token=")) << login;
    EXPECT_EQ(access->begin().key(), "webUrl");

    // The token goes out only if the frame's URL and the webview's label both qualify. The media
    // path has the live service's origin and is still refused, and so is the embedded page in a
    // webview called preview-1.
    const struct {
        std::string frame, label;
        bool token;
    } callers[] = {
        {app_page, "main", true},
        {"velloro-app://localhost/loading.html", "main", true},
        {web_url + "/sessions", "main", true},
        {"http://127.0.0.1:1/", "main", false},
        {web_url + "/api/workspace-file/media?x", "main", false},
        {app_page, "preview-1", false},
    };
    // A foreign frame inside the live Web UI.
    set_web(login);
    // The webview shows the Web UI but the asking frame has another origin, here port 1, so the
    // frame's URL decides and the login URL is withheld.
    auto framed = call([&](cc::Reply r) { cc::get_state(with_caller("http://127.0.0.1:1/", web_url + "/"), r); });
    ASSERT_TRUE(framed) << framed.error();
    EXPECT_FALSE(framed->contains("webLoginUrl"));
    set_web(login);
    for (const auto& c : callers) {
        auto state = call([&](cc::Reply r) { cc::get_state(with_caller(c.frame, c.frame, c.label), r); });
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ((*state)["webRunning"], true);
        EXPECT_EQ((*state)["webUrl"], web_url);
        EXPECT_EQ(state->contains("webLoginUrl"), c.token) << c.frame;
        if (c.token) {
            EXPECT_EQ((*state)["webLoginUrl"], login);
        }
        auto info = call([&](cc::Reply r) { cc::ensure_web_access(with_caller(c.frame, c.frame, c.label), r); });
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->contains("webLoginUrl"), c.token) << c.frame;
        EXPECT_EQ((*info)["webUrl"], web_url);
    }
}

TEST_F(CoreCommands, OpenWebBrowserHandsTheLoginUrlToTheOpener) {
    const auto opened = tmp.path() / "opened";
    // The opener script writes its first argument to a file, so the test can compare the URL it
    // was given. The file is read right after the answer, which therefore has to come after the
    // opener has ended.
    write_text(tmp.path() / "opener", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
    fs::permissions(tmp.path() / "opener", fs::perms::owner_all);
    auto e = env(page::Onboarding{});
    e.url_opener = (tmp.path() / "opener").string();
    auto info = call([&](cc::Reply r) { cc::open_web_browser(e, r); });
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(read_text(opened), (*info)["webLoginUrl"]);

    write_text(tmp.path() / "opener", "#!/bin/sh\nexit 3\n");
    auto failed = call([&](cc::Reply r) { cc::open_web_browser(e, r); });
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not open the system browser: ")) << failed.error();

    configure("web.start=0\n");
    (void)launcher->execute({"stop"}, false);
    e.web_timing.readiness_deadline = 300ms;
    auto not_ready = call([&](cc::Reply r) { cc::open_web_browser(e, r); });
    ASSERT_FALSE(not_ready);
    EXPECT_FALSE(not_ready.error().starts_with("Could not open")) << not_ready.error();
}

TEST_F(CoreCommands, ChooseSurfaceStoresThePreferenceThenHandsOverToTheMainThread) {
    std::vector<Surface> chosen;
    auto record = [&](Surface s) { chosen.push_back(s); };
    auto done = call([&](cc::Reply r) { cc::choose_surface(env(page::Onboarding{}), Surface::NativeShell, false, record, r); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->is_null());
    // The callback runs only when the test drains the queue, so a count of one shows a single
    // hand-over to the main thread.
    EXPECT_EQ(runtime.run_main(), 1u);
    EXPECT_EQ(chosen, std::vector<Surface>{Surface::NativeShell});
    EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{
                              {"launch-prefs", "set", "--surface", "native-shell", "--onboarding-completed", "false"}}));

    configure("launch.installed=1\n");
    auto launched = call([&](cc::Reply r) { cc::choose_surface(env(page::Onboarding{}), Surface::CodexDesktop, true, record, r); });
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(runtime.run_main(), 1u);
    EXPECT_EQ(chosen.back(), Surface::CodexDesktop);
    // The log still holds the command of the first half, so the CodexDesktop choice adds three:
    // the installed check, the stored preference and the launch, in that order.
    const auto all = commands();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1], (std::vector<std::string>{"launch-prefs", "get", "--json"}));
    EXPECT_EQ(all[2], (std::vector<std::string>{"launch-prefs", "set", "--surface", "codex-desktop", "--onboarding-completed", "true"}));
    EXPECT_EQ(all[3], (std::vector<std::string>{"launch"}));
}

TEST_F(CoreCommands, ChooseSurfaceFailuresLeaveThePageAlone) {
    std::vector<Surface> chosen;
    auto record = [&](Surface s) { chosen.push_back(s); };
    // Each row fails later than the one before. On a Loading page no command runs; an app that is
    // not installed stops after the check, before the preference is stored; a launch that times
    // out has already stored it. The 3000 ms delay of the last row is longer than each value in
    // launch_timing.
    const struct {
        std::string config;
        Page page;
        Surface surface;
        std::string error;
        std::vector<std::vector<std::string>> runs;
    } cases[] = {
        {"", page::Loading{}, Surface::NativeShell, "Launch surface can only be chosen on the onboarding page", {}},
        {"launch.installed=0\n", page::Onboarding{}, Surface::CodexDesktop,
         "Codex Desktop is not installed / 未安装官方 Codex Desktop", {{"launch-prefs", "get", "--json"}}},
        {"launch.installed=1\nlaunch.ready=0\nlaunch.delay_ms=3000\n", page::Onboarding{}, Surface::CodexDesktop,
         std::string(velloro::shell::web::launcher::launch_timed_out_text),
         {{"launch-prefs", "get", "--json"},
          {"launch-prefs", "set", "--surface", "codex-desktop", "--onboarding-completed", "false"},
          {"launch"}}},
    };
    for (const auto& c : cases) {
        // The log is removed for each row, so commands returns the runs of that row alone.
        std::filesystem::remove(tmp.path() / "log");
        configure(c.config);
        auto r = call([&](cc::Reply reply) { cc::choose_surface(env(c.page), c.surface, false, record, reply); });
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(commands(), c.runs) << c.error;
        EXPECT_EQ(runtime.run_main(), 0u);
        EXPECT_EQ(shell->view.lock()->page, c.page);
    }
    EXPECT_TRUE(chosen.empty());
    // The timed-out launch may still be running, so its process is killed by the pid it logged.
    // Only the last row's entries are left in the log.
    for (const auto& call : calls())
        if (call["argv"][1] == "launch") ::kill(call["pid"].get<pid_t>(), SIGKILL);

    launcher->begin_quitting();
    auto quitting = call([&](cc::Reply r) { cc::choose_surface(env(page::Onboarding{}), Surface::NativeShell, false, record, r); });
    ASSERT_FALSE(quitting);
    EXPECT_EQ(quitting.error(), "Velloro is shutting down");
}

TEST_F(CoreCommands, LauncherActionReportsTasksThatCannotRun) {
    const auto op = [](Launcher&) -> std::expected<bool, std::string> { return true; };
    auto answer = [&](cc::Runtime rt, cc::Operation<bool> o) {
        auto promise = std::make_shared<std::promise<std::expected<bool, std::string>>>();
        auto future = promise->get_future();
        cc::launcher_action<bool>(rt, launcher, std::move(o), [promise](auto r) { promise->set_value(std::move(r)); });
        return future.get();
    };
    EXPECT_EQ(answer(runtime.runtime(), op), true);
    auto closed = answer(runtime.runtime(false), op);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Velloro launcher task failed: the blocking pool is closed");
    // A pool that drops the task without running it.
    cc::Runtime dropping{[](std::function<void()>) -> std::expected<void, std::string> { return {}; }, nullptr};
    // The pool reports success yet destroys the task unrun. The answer must still come, or
    // future.get would wait for ever. The second function is null because this path posts nothing
    // to the main thread.
    auto dropped = answer(dropping, op);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "Velloro launcher task failed: the task was cancelled");
    // An exception in the operation becomes an error answer with its text; uncaught on the pool
    // thread it would end the process.
    auto thrown = answer(runtime.runtime(), [](Launcher&) -> std::expected<bool, std::string> {
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "Velloro launcher task failed: boom");
}

TEST_F(CoreCommands, WebUiCommandsAskAndOpenTheOfficialApp) {
    configure("launch.installed=1\n");
    auto e = env(page::Onboarding{});
    set_web("http://127.0.0.1:5173/?token=abc");
    e = with_caller("http://127.0.0.1:5173/", "http://127.0.0.1:5173/");
    auto answer = call([&](cc::Reply r) { cc::codex_desktop_installed(e, r); });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, true);
    auto opened = call([&](cc::Reply r) { cc::open_codex_desktop(e, r); });
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->is_null());
    auto console = call([&](cc::Reply r) { cc::open_console(e, r); });
    ASSERT_TRUE(console) << console.error();
    EXPECT_EQ(commands().back(), std::vector<std::string>{"console"});
}

TEST_F(CoreCommands, StartupReportNamesTheKindOfAWriteFailure) {
    auto e = env(page::Onboarding{});
    set_web("http://127.0.0.1:5173/?token=abc");
    e = with_caller("http://127.0.0.1:5173/", "http://127.0.0.1:5173/");
    velloro::shell::app::startup_log::Diagnostic d;
    d.page = "http://127.0.0.1:5173/";
    d.message = "boom";
    auto written = call([&](cc::Reply r) { cc::startup_diagnostic_report(e, d, r); });
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(written->is_null());
    EXPECT_TRUE(fs::exists(velloro::shell::app::startup_log::log_path(tmp.path() / "data")));

    // A plain file in place of the folder makes the write fail whatever rights the user has;
    // removed permissions would not stop root.
    fs::remove_all(tmp.path() / "data" / "logs");
    write_text(tmp.path() / "data" / "logs", "a file where the folder belongs");
    testing::internal::CaptureStderr();
    auto failed = call([&](cc::Reply r) { cc::startup_diagnostic_report(e, d, r); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Desktop startup log write failed: ")) << failed.error();
    EXPECT_NE(err.find(failed.error() + "\n"), std::string::npos) << err;

    EXPECT_EQ(cc::io_error_kind(velloro::platform::IoError::from_errno(EACCES)), "PermissionDenied");
    EXPECT_EQ(cc::io_error_kind(velloro::platform::IoError::from_errno(ENOENT)), "NotFound");
    EXPECT_EQ(cc::io_error_kind(velloro::platform::IoError::other("x")), "Other");
}
