// The menu bar: its labels in both languages, the router's page commands, and taking every key
// equivalent off and putting exactly the same ones back; the context menu's label.
#include <gtest/gtest.h>

#include <clocale>

#include "chrome/context_menu.hpp"
#include "chrome/menu.hpp"
#include "chrome_app.hpp"
#include "shell_test_support.hpp"

using namespace velloro::shell;
using chrome_app::ChromeApp;
namespace fw = velloro::framework;

namespace {

// Checks the menu bar and the context menu label, partly as plain data and partly in a running
// app. The label tests call the entry builders directly, while those needing a live bar or real
// windows give ChromeApp a list of steps, each an action, a condition and a description. State
// passes between steps through captured locals, so order matters: the bar is installed before its
// keys are read, and the list read before suppression is what the restored bar is compared with.
// The helpers flatten menus into vectors, so whole bars compare at once.
std::vector<std::string> titles(const std::vector<fw::MenuEntry>& menus) {
    std::vector<std::string> out;
    for (const auto& m : menus) out.push_back(m.label);
    return out;
}

// Every item's label and key equivalent, depth first.
std::vector<std::pair<std::string, fw::KeyEquivalent>> keys_of(const fw::Menu& menu) {
    // A vector of pairs rather than a map, so repeated labels are kept and a changed order makes
    // two bars unequal.
    std::vector<std::pair<std::string, fw::KeyEquivalent>> out;
    for (const auto& item : menu.items()) {
        out.emplace_back(item.label(), item.key_equivalent());
        // An item with a submenu has already added its own pair above, so positions in the result
        // count the submenu headers too.
        if (auto sub = item.submenu()) {
            auto inner = keys_of(*sub);
            out.insert(out.end(), inner.begin(), inner.end());
        }
    }
    return out;
}

}  // namespace

TEST(MenuBar, LabelsAreChineseOnlyForALowerCaseZhLocale) {
    const std::vector<std::string> chinese = {"Velloro", "文件", "编辑", "视图", "窗口", "帮助"};
    const std::vector<std::string> english = {"Velloro", "File", "Edit", "View", "Window", "Help"};
    // Only a lower-case "zh" at the start selects Chinese; "z" and the empty string check that a
    // locale shorter than that prefix falls back to English.
    const struct {
        std::string_view locale;
        bool zh;
    } cases[] = {{"zh-Hans-CN", true}, {"zh", true}, {"zh_TW", true}, {"en-US", false}, {"ZH", false}, {"z", false}, {"", false}};
    for (const auto& c : cases) {
        const auto menus = chrome::menu::menu_bar_entries(c.locale);
        EXPECT_EQ(titles(menus), c.zh ? chinese : english) << c.locale;
        EXPECT_EQ(menus[1].entries[0].label, c.zh ? "新聊天" : "New Chat") << c.locale;
        // The id must not change with the language, because routing goes by id and not by label.
        EXPECT_EQ(menus[1].entries[0].id, "new-chat");
    }
    const auto menus = chrome::menu::menu_bar_entries("en");
    EXPECT_EQ(menus[0].entries[2].accelerator, "Cmd+,");
    EXPECT_EQ(menus[3].entries[0].accelerator, "Cmd+=");
    EXPECT_EQ(menus[5].entries[0].id, "update");
    EXPECT_FALSE(menus[5].entries[0].accelerator);
    // The command goes in as a quoted string, and the ?. makes the script do nothing on a page
    // that has not defined the function.
    EXPECT_EQ(chrome::menu::page_menu_command_script("settings.open"), R"(window.__velloroDispatchMenuCommand?.("settings.open"))");
}

TEST(MenuBar, RecordingTakesEveryKeyOffOnceAndPutsTheSameOnesBack) {
    ChromeApp t;
    std::vector<std::pair<std::string, fw::KeyEquivalent>> before;
    std::optional<std::expected<void, std::string>> from_thread;
    t.run({
        {[](auto& a) {
             // No bar is installed yet, so there are no keys to take off. The ASSERT comes before
             // error(), which may only be read when the result holds one.
             auto refused = chrome::menu::set_accelerators_suppressed(a, true);
             ASSERT_FALSE(refused);
             EXPECT_EQ(refused.error(), "Main menu is not available");
             EXPECT_TRUE(chrome::menu::set_accelerators_suppressed(a, false)) << "restoring nothing succeeds";
             // The fixed locale matters to the later steps, which look for the English labels
             // "Settings…" and "Copy".
             ASSERT_TRUE(chrome::menu::install(a, "en-US"));
         },
         [](auto&) { return true; }, "installed"},
        {[&](auto& a) {
             before = keys_of(*fw::menu_bar(a));
             // Depth first, 0 is the Velloro menu itself and 1 to 3 are its first three entries,
             // so this is the entry whose accelerator is "Cmd+," in the test above; in the
             // installed bar Cmd has become Control.
             EXPECT_EQ(before[3], (std::pair<std::string, fw::KeyEquivalent>{"Settings…", {",", fw::Modifier::Control}}));
             // From another thread: the call waits for the main thread.
             std::thread([&, a] { from_thread = chrome::menu::set_accelerators_suppressed(a, true); }).detach();
         },
         [&](auto&) { return from_thread.has_value(); }, "suppressed from another thread"},
        {[&](auto& a) {
             // The optional says whether the call has returned, and the expected inside it whether
             // it succeeded; this step's predecessor waited for the first.
             EXPECT_TRUE(*from_thread);
             std::size_t with_keys = 0;
             for (const auto& [label, key] : keys_of(*fw::menu_bar(a))) {
                 EXPECT_TRUE(key.empty()) << label;
                 with_keys += !key.empty();
             }
             // A second suppression keeps the first list; restoring puts back exactly what was there.
             EXPECT_TRUE(chrome::menu::set_accelerators_suppressed(a, true));
             EXPECT_TRUE(chrome::menu::set_accelerators_suppressed(a, false));
             // Had the second suppression saved the emptied keys over the first list, the restore
             // would have put back nothing and this would differ.
             EXPECT_EQ(keys_of(*fw::menu_bar(a)), before);
             std::size_t standard = 0;
             for (const auto& [label, key] : before) standard += (label == "Copy" && key == fw::KeyEquivalent{"c", fw::Modifier::Control});
             EXPECT_EQ(standard, 1u);
         },
         [](auto&) { return true; }, "restored"},
        {[](auto& a) {
             // Seven ids go in but six commands are awaited: "unknown" must add none. The zoom
             // items arrive as a step or a percent.
             for (const char* id : {"settings", "new-chat", "open-folder", "zoom-in", "zoom-out", "zoom-reset", "unknown"})
                 chrome::menu::route(a, {id, std::nullopt});
         },
         [&](auto&) { return t.menu_commands().size() == 6; }, "the router reaches the page"},
    });
    // The wait above only counts commands; their text and order are compared here.
    EXPECT_EQ(t.menu_commands(), (std::vector<std::string>{"settings.open", "session.new", "workspace.add", "step 1",
                                                           "step -1", "percent 100"}));
}

TEST(ContextMenu, ReloadReadsInWebKitsOwnLanguage) {
    // Copied into a string at once, because a later setlocale call may overwrite the storage the
    // returned pointer refers to.
    const std::string previous = ::setlocale(LC_ALL, nullptr);
    const struct {
        std::optional<std::string> language;
        std::string label;
    } cases[] = {{"de", "_Neu laden"}, {"zh_CN", "重新加载(_R)"}, {std::nullopt, "_Reload"}};
    for (const auto& c : cases) {
        ScopedEnv language("LANGUAGE", c.language);
        // gettext notices a new LANGUAGE when the locale changes.
        ::setlocale(LC_ALL, "C");
        // GNU gettext ignores LANGUAGE while the locale is plain "C", so this second change must
        // come before the label is read.
        ASSERT_TRUE(::setlocale(LC_ALL, "C.UTF-8"));
        EXPECT_EQ(chrome::context_menu::reload_label(), c.label) << c.language.value_or("none");
    }
    ::setlocale(LC_ALL, previous.c_str());
}

TEST(MenuBar, CloseWindowClosesTheFocusedWindowOrHidesMain) {
    ChromeApp t;
    // Builds a condition for a step to poll. The label is captured by value because the lambda
    // outlives this call, and a missing window or a failed query counts as not focused.
    auto focused = [](const char* label) {
        return [label](const fw::App& a) { auto w = a.window(label); return w && w->is_focused().value_or(false); };
    };
    // The same command is sent three times, and the focus decides what it does. The value_or
    // defaults are picked so that a failed visibility query never satisfies a condition: false
    // where main must be showing, true where it must be hidden.
    t.run({
        {[](auto& a) {
             chrome::set_visible(a, true);
             (void)a.create_window({.label = "preview-1", .inner_size = {300, 200}, .visible = true}, {.url = "about:blank"});
         },
         focused("preview-1"), "a focused preview"},
        {[](auto& a) { chrome::menu::route(a, {"close-window", std::nullopt}); },
         [](auto& a) { return !a.window("preview-1") && a.window("main")->is_visible().value_or(false); },
         "the preview closes, main stays"},
        {[](auto& a) { (void)a.window("main")->set_focus(); }, focused("main"), "main focused"},
        {[](auto& a) { chrome::menu::route(a, {"close-window", std::nullopt}); },
         [](auto& a) { return a.window("main") && !a.window("main")->is_visible().value_or(true); }, "main hides"},
        {[](auto& a) { chrome::menu::route(a, {"close-window", std::nullopt}); },
         [](auto& a) { return a.window("main") && !a.window("main")->is_visible().value_or(true); },
         "with nothing focused main stays hidden"},
    });
}
