// The tray's menu in both languages, and what its handlers do in a real application: the icon's clicks,
// the items that show window "main", launcher failures in a dialog (none once a quit has begun), and the
// update with its confirmation, result and failure, also from the menu bar's Help item.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "chrome/menu.hpp"
#include "chrome/tray.hpp"
#include "chrome/visibility.hpp"
#include "chrome_app.hpp"
#include "shell_test_support.hpp"

using namespace velloro::shell;
using chrome_app::ChromeApp;
using chrome_app::Step;
namespace fw = velloro::framework;
namespace tray = chrome::tray;
using nlohmann::json;

namespace {

// A copy of a dialog's texts with a borrowed pointer to its widget. The pointer holds only as long
// as the dialog exists, so it is to be used at once and not kept across steps.
struct Shown {
    std::string title, message;
    GtkMessageType type;
    GtkWidget* widget;
};

// The message dialogs on screen.
std::vector<Shown> dialogs() {
    std::vector<Shown> out;
    // GTK hands over the list but not the windows in it, so g_list_free below releases the links
    // alone.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        // Other toplevels, the application's own windows among them, are no message dialogs, and a
        // hidden dialog counts as gone.
        if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        GtkMessageType type{};
        // The strings come back as copies that the caller frees, and the closing nullptr ends the
        // property list. A property without a text may stay null, which std::string must not be
        // built from.
        g_object_get(l->data, "text", &text, "secondary-text", &secondary, "message-type", &type, nullptr);
        out.push_back({text ? text : "", secondary ? secondary : "", type, GTK_WIDGET(l->data)});
        g_free(text);
        g_free(secondary);
    }
    g_list_free(all);
    return out;
}

void answer(bool ok) {
    // Answers every dialog on screen. The walk is over the finished copy from dialogs(), so a
    // dialog destroyed by its response does not disturb GTK's list.
    for (auto& d : dialogs()) gtk_dialog_response(GTK_DIALOG(d.widget), ok ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_REJECT);
}

// A step that waits `ms`, for what must not happen meanwhile.
Step settle(int ms, std::string what) {
    // Shared by the step's action, which sets it, and its condition, which reads it. The time thus
    // runs from the moment the step starts and not from when the list of steps is built.
    auto until = std::make_shared<std::chrono::steady_clock::time_point>();
    return {[until, ms](const fw::App&) { *until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); },
            [until](const fw::App&) { return std::chrono::steady_clock::now() >= *until; }, std::move(what)};
}

// Flattens the menu into comparable lines: a separator is "-", an entry "id|label", and the
// entries of a submenu follow it indented by two blanks. A submenu without an id begins with "|".
std::vector<std::string> labels(const std::vector<fw::MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.kind == fw::MenuEntry::Kind::Separator ? "-" : e.id + "|" + e.label);
        for (const auto& inner : e.entries) out.push_back("  " + inner.id + "|" + inner.label);
    }
    return out;
}

// The launcher stand-in for `t`, with its configuration and call log in `t`'s folder.
struct StandinLauncher {
    // The environment variables are built from the two paths, so config and log must stay declared
    // before them: members are initialized in the order of declaration, whatever this list says.
    explicit StandinLauncher(ChromeApp& t)
        : config(t.dir.path() / "launcher.conf"), log(t.dir.path() / "launcher.log"),
          config_env("STANDIN_VELLORO_CONFIG", config.string()), log_env("STANDIN_VELLORO_LOG", log.string()) {
        t.shell->launcher = std::make_shared<web::launcher::Launcher>(web::launcher::FoundAt{VELLORO_STANDIN_LAUNCHER},
                                                                      t.dir.path() / "data", true);
        velloro::testing::write_text(config, "");
    }
    // Reads the log anew at each call, so a step's condition can poll it while launchers are
    // running.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& c : read_json_lines(log)) {
            std::string line;
            // Skips the program's own name and joins the rest by blanks: an argv of the program,
            // "launch-prefs" and "set" becomes "launch-prefs set".
            for (std::size_t i = 1; i < c["argv"].size(); ++i) line += (i > 1 ? " " : "") + c["argv"][i].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    // Compares whole command lines, so a call with further arguments is not counted under its
    // first word.
    std::size_t count(std::string_view call) const { return std::ranges::count(calls(), std::string(call)); }
    std::filesystem::path config, log;
    ScopedEnv config_env, log_env;
};

}  // namespace

// The lists below are in the flattened form that labels() makes.
TEST(Tray, TheMenuInBothLanguages) {
    const std::vector<std::string> english = {
        "show|Open Velloro Window", "official|Open Official Codex Desktop", "web|Open Web", "-",
        "onboarding|Open Launch Chooser", "connect|Phone & Remote Access", "|Default Launch Surface",
        "  native-default|Velloro Window", "  official-default|Official Codex Desktop", "  ask-default|Ask Every Time", "-",
        "console|Diagnostics & Logs", "update|Check for Updates", "quit|Quit Velloro & Stop Services"};
    const std::vector<std::string> chinese = {
        "show|打开 Velloro 窗口", "official|打开官方 Codex Desktop", "web|打开 Web 端", "-",
        "onboarding|打开启动引导页", "connect|手机与远程连接", "|默认启动方式",
        "  native-default|自有桌面窗口", "  official-default|官方 Codex Desktop", "  ask-default|每次启动时询问", "-",
        "console|诊断与日志", "update|检查更新", "quit|完全退出 Velloro"};
    const struct {
        // The language is told by a leading "zh" in lower case, whatever follows it. "ZH-CN", a
        // lone "z" and an empty locale get the English menu.
        std::string_view locale;
        bool zh;
    } cases[] = {{"zh-Hans-CN", true}, {"zh_TW", true}, {"zh", true}, {"en-US", false}, {"ZH-CN", false}, {"z", false}, {"", false}};
    for (const auto& c : cases) {
        const auto entries = tray::menu_entries(c.locale);
        // Top-level entries only: the flattened list has 14 lines, 3 of them inside the submenu,
        // which leaves 11.
        EXPECT_EQ(entries.size(), 11u);
        EXPECT_EQ(labels(entries), c.zh ? chinese : english) << c.locale;
        for (const auto& e : entries) EXPECT_FALSE(e.accelerator) << e.label;
    }
}

// Only the release of the left button shows the window; the other clicks are sent first, while it
// is still hidden, so that an effect of theirs would be seen.
TEST(Tray, IconClicksAndWindowItems) {
    ChromeApp t;
    // A visibility that cannot be read counts as hidden, so a condition goes on waiting instead of
    // passing by mistake.
    auto main_visible = [](const fw::App& a) { return a.window("main")->is_visible().value_or(false); };
    t.run({
        {[](auto& a) {
             ASSERT_TRUE(tray::install(a, "en-US"));
             tray::on_icon_event(a, {fw::TrayIconEvent::Button::Right, fw::TrayIconEvent::ButtonState::Up, {}});
             tray::on_icon_event(a, {fw::TrayIconEvent::Button::Middle, fw::TrayIconEvent::ButtonState::Up, {}});
             tray::on_icon_event(a, {fw::TrayIconEvent::Button::Left, fw::TrayIconEvent::ButtonState::Down, {}});
         },
         [](auto&) { return true; }, "clicks that do nothing"},
        settle(500, "the window stays hidden"),
        {[&](auto& a) {
             // Checked after the wait, since a window shown by one of the earlier clicks might
             // appear with a delay.
             EXPECT_FALSE(main_visible(a));
             tray::on_icon_event(a, {fw::TrayIconEvent::Button::Left, fw::TrayIconEvent::ButtonState::Up, {}});
         },
         main_visible, "a released primary click shows main"},
        {[](auto& a) {
             // Hidden again first; otherwise the window left open by the click would satisfy the
             // condition without the menu item.
             chrome::set_visible(a, false);
             tray::on_menu_event(a, {"connect", std::nullopt});
         },
         main_visible, "Phone & Remote Access shows main"},
        {[&](auto&) { EXPECT_EQ(t.shell->view.lock()->pending_route, "/#connect-devices"); }, [](auto&) { return true; },
         "with its route"},
    });
}

TEST(Tray, LauncherFailuresShowOneDialogUnlessAQuitHasBegun) {
    ChromeApp t;
    StandinLauncher launcher(t);
    velloro::testing::write_text(launcher.config, "console.exit=3\nconsole.stderr=the console is broken\n");
    // Run directly once to learn the error text, which the dialog has to repeat word for word.
    const auto expected = t.shell->launcher->run({"console"});
    // Without a failure there would be no error to compare with, so the test ends here.
    ASSERT_FALSE(expected);
    t.run({
        {[](auto& a) { tray::on_menu_event(a, {"console", std::nullopt}); }, [](auto&) { return dialogs().size() == 1; },
         "an error dialog"},
        {[&](auto&) {
             const auto shown = dialogs().at(0);
             EXPECT_EQ(shown.title, "Velloro");
             EXPECT_EQ(shown.message, expected.error());
             EXPECT_EQ(shown.type, GTK_MESSAGE_ERROR);
             answer(true);
         },
         [](auto&) { return dialogs().empty(); }, "dismissed"},
        {[&](auto& a) {
             // From here on a failing launcher must stay silent. The console action still fails as
             // configured, so the wait that follows would catch a dialog.
             EXPECT_TRUE(t.shell->launcher->begin_quitting());
             tray::run_action(a, tray::Action::Console);
             tray::on_menu_event(a, {"native-default", std::nullopt});
         },
         [&](auto&) { return launcher.count("console") == 2; }, "the launcher still runs"},
        settle(800, "no dialog"),
        {[](auto&) { EXPECT_TRUE(dialogs().empty()); }, [](auto&) { return true; }, "checked"},
    });
    // The arguments that native-default normally runs with. Unlike the console, this command must
    // not reach the launcher during a quit.
    EXPECT_EQ(launcher.count("launch-prefs set --surface native-shell --onboarding-completed true"), 0u)
        << "refused by the launcher client once quitting";
}

// Two items share the surface native-shell and differ in the last argument: native-default
// completes the onboarding, ask-default sets it to false, so the question comes back.
TEST(Tray, DefaultSurfaceItemsRunTheLauncherWithTheirArguments) {
    ChromeApp t;
    StandinLauncher launcher(t);
    t.run({
        {[](auto& a) {
             // Sent without waiting in between, so the three runs may overlap.
             for (const char* id : {"ask-default", "official-default", "native-default"}) tray::on_menu_event(a, {id, std::nullopt});
         },
         [&](auto&) { return launcher.calls().size() == 3; }, "three launcher runs"},
        settle(300, "and no dialog"),
        {[](auto&) { EXPECT_TRUE(dialogs().empty()); }, [](auto&) { return true; }, "checked"},
    });
    auto calls = launcher.calls();
    // The order in which overlapping runs reach the log is not fixed, so both sides are compared
    // sorted.
    std::ranges::sort(calls);
    EXPECT_EQ(calls, (std::vector<std::string>{"launch-prefs set --surface codex-desktop --onboarding-completed true",
                                              "launch-prefs set --surface native-shell --onboarding-completed false",
                                              "launch-prefs set --surface native-shell --onboarding-completed true"}));
}

TEST(Tray, UpdateAsksFirstThenShowsTheLaunchersAnswer) {
    ChromeApp t;
    StandinLauncher launcher(t);
    const std::string question = "Check for and install available Velloro updates?";
    auto one_dialog = [](auto&) { return dialogs().size() == 1; };
    auto confirm = [](const std::string& config, const StandinLauncher& l) {
        return [config, &l](auto& a) {
            velloro::testing::write_text(l.config, config);
            tray::update(a);
        };
    };
    t.run({
        {confirm("", launcher), one_dialog, "the confirmation"},
        {[&](auto&) {
             const auto shown = dialogs().at(0);
             EXPECT_EQ(shown.title, "Velloro");
             EXPECT_EQ(shown.message, question);
             // A refusal must start no launcher. The next accepted question waits for a count of
             // exactly 1, so a run started here would show there too.
             answer(false);
         },
         [](auto&) { return dialogs().empty(); }, "cancelled"},
        settle(500, "nothing runs"),
        {confirm("update.stdout=  \\n  Velloro 0.50.0 is installed.\\n\\n", launcher), one_dialog, "asked again"},
        {[](auto&) { answer(true); }, [&](auto&) { return launcher.count("update") == 1 && dialogs().size() == 1; },
         "the update's answer"},
        {[](auto&) {
             // The launcher's output is shown without the blanks and line breaks around it. If
             // nothing remains after that, no dialog opens, as the run that prints only blanks
             // shows.
             const auto shown = dialogs().at(0);
             EXPECT_EQ(shown.message, "Velloro 0.50.0 is installed.");
             EXPECT_EQ(shown.type, GTK_MESSAGE_INFO);
             answer(true);
         },
         [](auto&) { return dialogs().empty(); }, "dismissed"},
        {confirm("update.stdout= \\n\\t \\n", launcher), one_dialog, "an update that prints only blanks"},
        {[](auto&) { answer(true); }, [&](auto&) { return launcher.count("update") == 2; }, "runs"},
        settle(600, "and shows nothing"),
        {[&](auto& a) {
             EXPECT_TRUE(dialogs().empty());
             // Called at once with this step's application. The real line breaks separate two
             // settings, whereas the outputs above hold a backslash and an n, which keeps each
             // value on one line.
             confirm("update.exit=4\nupdate.stderr=no network\n", launcher)(a);
         },
         one_dialog, "an update that fails"},
        {[](auto&) { answer(true); }, [&](auto&) { return launcher.count("update") == 3 && dialogs().size() == 1; },
         "its failure"},
        {[&](auto& a) {
             const auto shown = dialogs().at(0);
             EXPECT_EQ(shown.type, GTK_MESSAGE_ERROR);
             // Only the launcher's own words are looked for, as the message may hold more around
             // them.
             EXPECT_NE(shown.message.find("no network"), std::string::npos) << shown.message;
             // The failure is dismissed before the quit begins, so that a dialog found afterwards
             // can only be a new confirmation.
             answer(true);
             EXPECT_TRUE(t.shell->launcher->begin_quitting());
             tray::update(a);
         },
         [](auto&) { return dialogs().empty(); }, "once quitting"},
        settle(500, "no confirmation"),
        {[](auto&) { EXPECT_TRUE(dialogs().empty()); }, [](auto&) { return true; }, "checked"},
    });
}

// The tray and the menu bar are both installed, so one activation handled twice would open two
// dialogs.
TEST(Tray, TheMenuBarsCheckForUpdatesAsksOnceInChinese) {
    ChromeApp t;
    StandinLauncher launcher(t);
    // update() is given no language, so the question's wording follows the shell's locale and not
    // the one passed to install.
    t.shell->locale = "zh-Hans-CN";
    GtkWidget* item = nullptr;
    t.run({
        {[&](auto& a) {
             ASSERT_TRUE(tray::install(a, t.shell->locale));
             ASSERT_TRUE(chrome::menu::install(a, t.shell->locale));
             auto with_bar = a.create_window({.label = "barred", .inner_size = {400, 300}, .visible = true, .menu_bar = true},
                                             {.url = "about:blank"});
             ASSERT_TRUE(with_bar);
             // The Help menu's item, found among the bar's widgets.
             std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
                 // A submenu is attached to its item and is not among the container's children, so
                 // it has to be entered separately. An item is a container too and is searched
                 // again below for its children.
                 if (GTK_IS_MENU_ITEM(w)) {
                     // The label can be null, which must be ruled out before a string is made of
                     // it.
                     if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w)); label && std::string(label) == "检查更新")
                         item = w;
                     if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) find(sub);
                 }
                 if (GTK_IS_CONTAINER(w)) {
                     // The list belongs to the caller, the widgets in it do not.
                     GList* children = gtk_container_get_children(GTK_CONTAINER(w));
                     for (GList* c = children; c; c = c->next) find(GTK_WIDGET(c->data));
                     g_list_free(children);
                 }
             };
             find(GTK_WIDGET(*with_bar->native_handle()));
             // Leaves this action before a null item is activated; the step's condition then finds
             // no dialog.
             ASSERT_TRUE(item);
             gtk_menu_item_activate(GTK_MENU_ITEM(item));
         },
         [](auto&) { return dialogs().size() == 1; }, "the confirmation"},
        settle(400, "only one"),
        {[](auto&) {
             const auto shown = dialogs();
             // Counted again after the wait, in case a second confirmation came late, and before
             // the first is read by index.
             ASSERT_EQ(shown.size(), 1u);
             EXPECT_EQ(shown[0].message, "检查并安装可用的 Velloro 更新？");
             answer(false);
         },
         [](auto&) { return dialogs().empty(); }, "cancelled"},
    });
    // The confirmation was refused, so the launcher must not have been started from the menu bar
    // either.
    EXPECT_EQ(launcher.count("update"), 0u);
}
