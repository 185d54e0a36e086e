// velloro-shell's tray icon as the desktop sees it: the program on a bus of the test's own with the
// watcher stand-in, the test playing the tray host. The item and its menu in both languages, the
// primary click, what each item does (the launcher stand-in's log and a recording browser show it),
// quitting once with the services stopped, and the update's dialogs.
#include <gtest/gtest.h>

#include "private_bus.hpp"
#include "shell_window.hpp"
#include "status_notifier.hpp"

using namespace shell_window;
using velloro::testing::TrayHost;
using nlohmann::json;

namespace {


// The menu's labels, a separator as "-", a submenu's items indented.
std::vector<std::string> labels(const json& node, const std::string& indent = "") {
    std::vector<std::string> out;
    // Flattens the menu depth first, in display order. Only a child marked as a submenu is
    // descended into, two spaces deeper, so "Default Launch Surface" is followed by "  Velloro
    // Window".
    for (const auto& child : node["children"]) {
        out.push_back(indent + (child.value("type", "") == "separator" ? "-" : child.value("label", "")));
        if (child.value("children-display", "") == "submenu")
            for (auto& inner : labels(child, indent + "  ")) out.push_back(inner);
    }
    return out;
}

// Fixture for a tray program on a private bus. SetUp brings up the bus, the watcher and the host
// in that order; start_tray then launches the program and fills entry and menu, which choose and
// the click calls rely on.
class Tray : public ShellWindow {
protected:
    void SetUp() override {
        ShellWindow::SetUp();
        // A skip in the base SetUp only returns from that function, so it is checked again here
        // before anything is started.
        if (IsSkipped()) return;
        fs::create_directories(dir.path() / "bus");
        bus.emplace(dir.path() / "bus");
        ASSERT_FALSE(bus->address().empty());
        watcher.emplace(VELLORO_STANDIN_WATCHER, bus->address(), dir.path() / "watcher.log");
        ASSERT_TRUE(watcher->ready());
        host.emplace(bus->address());
        ASSERT_TRUE(host->connected());
    }

    void start_tray(const std::string& standin_config, const std::string& language = "en_US") {
        write_text(config(), standin_config);
        // Appending keeps the text of an earlier run when one test starts the tray twice, as the
        // language test does.
        const int err = ::open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        auto c = program({"--tray"});
        c.env("DBUS_SESSION_BUS_ADDRESS", bus->address()).env("LANGUAGE", language);
        auto child = c.stdout_mode(velloro::platform::Stdio::Null).pass_fd(err, 2).spawn();
        ::close(err);
        ASSERT_TRUE(child);
        shell.emplace(std::move(*child));
        std::vector<std::string> items;
        // The condition assigns items as it polls, so once the wait succeeds the list is not empty
        // and front() is valid.
        ASSERT_TRUE(wait_until([&] { return !(items = host->items()).empty(); }, page_limit)) << errors();
        entry = items.front();
        // A snapshot taken once per start: choose looks its ids up here, so a menu rebuilt later
        // would need fetching again.
        menu = host->menu(entry);
        ASSERT_TRUE(menu.is_object()) << errors();
    }

    void choose(const std::string& label) {
        // The label must be in the language the tray was started with; a negative id means the
        // menu has no such item.
        const int id = velloro::testing::menu_item_id(menu, label);
        ASSERT_GE(id, 0) << label;
        ASSERT_TRUE(host->click_menu_item(entry, id)) << label;
    }

    std::vector<std::string> launcher_calls() const {
        std::vector<std::string> out;
        for (const auto& c : read_json_lines(dir.path() / "launcher.log")) {
            std::string line;
            // Joins the arguments with spaces and leaves out argv[0], so a logged "web" and
            // "--background" become "web --background".
            for (std::size_t i = 1; i < c["argv"].size(); ++i) line += (i > 1 ? " " : "") + c["argv"][i].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    // Compares the whole line: "launch" does not count a "launch-prefs set ..." call.
    std::size_t calls_of(const std::string& call) const { return std::ranges::count(launcher_calls(), call); }

    // The program's visible windows titled "Velloro": the dialogs, or also window "main".
    std::vector<std::string> windows(bool dialogs_only) const {
        std::vector<std::string> out;
        // With --all a window must match both the process and the name; xdotool's default accepts
        // either. A search without a result counts as no windows.
        auto found = run_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(shell->id()),
                               "--name", "^Velloro$"});
        std::istringstream in(found.value_or(""));
        for (std::string id; std::getline(in, id);) {
            // The type atom of a dialog ends in _DIALOG. A window that vanished since the search
            // gives no such text and so is not taken for a dialog.
            const bool dialog = run_tool({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).value_or("").find("_DIALOG") != std::string::npos;
            if (dialog || !dialogs_only) out.push_back(id);
        }
        return out;
    }
    std::vector<std::string> dialogs() const { return windows(true); }
    // Answers the one dialog with a key: Return is OK, Escape cancels.
    void answer(const std::string& key) {
        const auto shown = dialogs();
        ASSERT_EQ(shown.size(), 1u);
        ASSERT_TRUE(run_tool({"xdotool", "windowactivate", "--sync", shown[0]}));
        // The key goes to whichever window has the keyboard focus, so focus gets a moment to
        // settle after activation.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(run_tool({"xdotool", "key", "--clearmodifiers", key}));
        // The next dialog may follow at once: this one is gone.
        ASSERT_TRUE(wait_until([&] { return std::ranges::count(dialogs(), shown[0]) == 0; }, 10s));
    }

    // Members are destroyed in reverse order: the host and the watcher go before the bus whose
    // address they were given.
    std::optional<velloro::testing::PrivateBus> bus;
    std::optional<velloro::testing::Watcher> watcher;
    std::optional<TrayHost> host;
    std::string entry;
    json menu;
};

}  // namespace

TEST_F(Tray, TheItemAndItsMenuInBothLanguages) {
    const struct {
        std::string language;
        std::vector<std::string> labels;
    } cases[] = {
        {"en_US",
         {"Open Velloro Window", "Open Official Codex Desktop", "Open Web", "-", "Open Launch Chooser",
          "Phone & Remote Access", "Default Launch Surface", "  Velloro Window", "  Official Codex Desktop",
          "  Ask Every Time", "-", "Diagnostics & Logs", "Check for Updates", "Quit Velloro & Stop Services"}},
        {"zh_CN",
         {"打开 Velloro 窗口", "打开官方 Codex Desktop", "打开 Web 端", "-", "打开启动引导页", "手机与远程连接", "默认启动方式",
          "  自有桌面窗口", "  官方 Codex Desktop", "  每次启动时询问", "-", "诊断与日志", "检查更新", "完全退出 Velloro"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        start_tray("", c.language);
        EXPECT_EQ(labels(menu), c.labels);
        // Top-level entries only, separators included: the 14 labels above less the 3 in the
        // submenu.
        EXPECT_EQ(menu["children"].size(), 11u);
        EXPECT_EQ(host->item_text(entry, "Id"), "velloro");
        auto tooltip = host->item_property(entry, "ToolTip");
        const char* title = nullptr;
        ASSERT_TRUE(tooltip);
        // Child 2 of the tooltip tuple is its title. "&s" borrows the string from the variant, so
        // tooltip has to outlive title.
        g_variant_get_child(tooltip.get(), 2, "&s", &title);
        EXPECT_STREQ(title, "Velloro");
        auto is_menu = host->item_property(entry, "ItemIsMenu");
        ASSERT_TRUE(is_menu);
        EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
        auto pixmaps = host->item_property(entry, "IconPixmap");
        ASSERT_TRUE(pixmaps);
        ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
        gint32 w = 0, h = 0;
        // Reads width and height only; the null pointer skips the pixel bytes.
        g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &w, &h, nullptr);
        EXPECT_EQ(w, 32);
        EXPECT_EQ(h, 32);
        // The first tray must be gone before the next round, or items().front() could still name
        // it.
        EXPECT_EQ(stop(), 0);
    }
}

TEST_F(Tray, ThePrimaryClickShowsTheWindowAndEachItemDoesWhatItSays) {
    start_tray("launch.installed=1\n");
    ASSERT_TRUE(host->click_icon(entry, "ContextMenu"));
    ASSERT_TRUE(host->click_icon(entry, "SecondaryActivate"));
    // Nothing signals that a window will not appear, so the check waits long enough for a wrong
    // one to show.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(windows(false).empty()) << "only the primary click shows the window";
    ASSERT_TRUE(host->click_icon(entry, "Activate"));
    ASSERT_TRUE(wait_until([&] { return windows(false).size() == 1; }, page_limit)) << errors();

    for (const char* label : {"Velloro Window", "Official Codex Desktop", "Ask Every Time", "Diagnostics & Logs",
                              "Open Official Codex Desktop", "Open Web"})
        choose(label);
    // Order is not checked, only that each line occurs exactly once. "Ask Every Time" expects
    // native-shell again although codex-desktop was chosen just before. "Open Web" is seen through
    // the browser's log instead.
    const std::vector<std::string> expected = {
        "launch-prefs set --surface native-shell --onboarding-completed true",
        "launch-prefs set --surface codex-desktop --onboarding-completed true",
        "launch-prefs set --surface native-shell --onboarding-completed false", "console", "launch"};
    ASSERT_TRUE(wait_until([&] {
        return std::ranges::all_of(expected, [&](const std::string& c) { return calls_of(c) == 1; }) &&
               !read_text(dir.path() / "browser.log").empty();
    }, page_limit)) << json(launcher_calls()).dump() << errors();
    // The browser got the live Web service's login URL.
    const int port = web_port(data());
    // rfind from position 0 tests for a prefix. The slash after the port keeps 8123 from matching
    // 81234.
    EXPECT_EQ(read_text(dir.path() / "browser.log").rfind("http://127.0.0.1:" + std::to_string(port) + "/", 0), 0u)
        << read_text(dir.path() / "browser.log");
    EXPECT_EQ(calls_of("web --background"), 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(dialogs().empty()) << "nothing failed";

    // The window items bring it back.
    for (const char* label : {"Open Velloro Window", "Phone & Remote Access", "Open Launch Chooser"}) {
        // Hidden from outside the program. Without --sync the window could still count as visible,
        // and the wait below would pass before the item had done anything.
        ASSERT_TRUE(run_tool({"xdotool", "windowunmap", "--sync", windows(false).at(0)}));
        choose(label);
        EXPECT_TRUE(wait_until([&] { return windows(false).size() == 1; }, 10s)) << label;
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(Tray, QuitStopsTheServicesOnceAndExitsWithZero) {
    // The delay holds the stop call open for 1.5 seconds, time for the checks made while the
    // services are stopping.
    start_tray("stop.delay_ms=1500\n");
    // Checked first, so that its absence later shows the file was withdrawn and not that it was
    // never written.
    ASSERT_TRUE(fs::exists(data() / "desktop-shell-ready.json"));
    choose("Quit Velloro & Stop Services");
    // A second click while the first quit is under way must not lead to a second stop call.
    choose("Quit Velloro & Stop Services");
    ASSERT_TRUE(wait_until([&] { return calls_of("stop") == 1; }, 10s));
    EXPECT_FALSE(fs::exists(data() / "desktop-shell-ready.json")) << "withdrawn before the services stop";
    EXPECT_FALSE(shell->try_wait().value_or(std::nullopt).has_value()) << "still running while they stop";
    auto status = shell->wait_for(15s);
    // The result is nested: both the wait and the exit status inside it must hold a value before
    // code() is read.
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code(), 0);
    shell.reset();
    // Counted again after the exit, when a late second call would have reached the log.
    EXPECT_EQ(calls_of("stop"), 1u);
}

TEST_F(Tray, AQuitThatFailsShowsWhyAndExitsWithOne) {
    start_tray("stop.exit=1\nstop.stderr=the services would not stop\n");
    choose("Quit Velloro & Stop Services");
    ASSERT_TRUE(wait_until([&] { return dialogs().size() == 1; }, 10s)) << errors();
    // Gives a program that ignores its open dialog time to exit, which the next check would catch.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(shell->try_wait().value_or(std::nullopt).has_value()) << "it waits for the dialog";
    answer("Return");
    auto status = shell->wait_for(15s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code(), 1);
    shell.reset();
    EXPECT_EQ(errors(), "") << "told in the dialog, not on standard error";
}

TEST_F(Tray, CheckForUpdatesAsksFirstAndShowsTheAnswer) {
    start_tray("");
    choose("Check for Updates");
    ASSERT_TRUE(wait_until([&] { return dialogs().size() == 1; }, 10s)) << errors();
    answer("Escape");
    // Leaves time for an update call that should not come; checking at once would pass too early.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(calls_of("update"), 0u) << "cancelled: nothing runs";

    choose("Check for Updates");
    ASSERT_TRUE(wait_until([&] { return dialogs().size() == 1; }, 10s));
    answer("Return");
    // The stand-in answers "Velloro is up to date.": shown in a dialog of its own.
    ASSERT_TRUE(wait_until([&] { return calls_of("update") == 1 && dialogs().size() == 1; }, 10s));
    answer("Return");
    // Closing the result dialog must not start another update.
    EXPECT_EQ(calls_of("update"), 1u);
    EXPECT_EQ(stop(), 0);
}
