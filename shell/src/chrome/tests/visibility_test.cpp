// The hidden state of window "main" as the page receives it, the Dock policy while the window is away,
// and the theme command, in a real application with the program's window-event handler.
#include <gtest/gtest.h>

#include "chrome/preview_window.hpp"
#include "chrome/visibility.hpp"
#include "chrome_app.hpp"

using namespace velloro::shell;
using chrome_app::ChromeApp;
using chrome_app::Step;
using nlohmann::json;
using Policy = velloro::framework::ActivationPolicy;
using Mode = notifications::NotificationMode;

// The table crosses the enabled flag with the mode. The pair of false and Badge shows that a badge
// mode alone does not keep the tile, and nullopt stands for settings that could not be read at
// all.
TEST(Visibility, DockTileStaysWhileHiddenOnlyForABadgeOfEnabledNotifications) {
    const struct {
        std::optional<std::pair<bool, Mode>> settings;
        Policy policy;
    } cases[] = {
        {std::pair{true, Mode::Badge}, Policy::Regular},   {std::pair{true, Mode::Both}, Policy::Regular},
        {std::pair{true, Mode::Banner}, Policy::Accessory}, {std::pair{false, Mode::Badge}, Policy::Accessory},
        {std::nullopt, Policy::Accessory},
    };
    for (const auto& c : cases) EXPECT_EQ(chrome::visibility::policy_while_hidden(c.settings), c.policy);
    // The largest 64-bit value, 2^64 - 1, shows that the revision is written in full as an
    // unsigned number; a signed conversion would print -1.
    EXPECT_EQ(chrome::visibility::push_script(true, 18446744073709551615ULL),
              "window.__velloroSetWindowHidden?.(true, 18446744073709551615);");
}

// One application runs through all the steps, so each step starts from the window state, the
// policy and the revision the one before it left. The state begins hidden at revision 0 and each
// real change adds one, so inserting or reordering a step shifts the numbers expected after it.
TEST(Visibility, ShowMinimiseRestoreHideAndCoverAsThePageSeesThem) {
    ChromeApp t;
    auto main = [](const velloro::framework::App& a) { return *a.window("main"); };
    // The returned condition outlives this call, so it holds its own copy of the expected list. It
    // compares the whole history of pushes, which also catches a duplicate or an extra push.
    auto pushed = [&t](std::vector<json> expected) {
        return [&t, expected](const velloro::framework::App&) { return t.pushes() == expected; };
    };
    // Declared outside the steps because one lambda writes it and the condition of the same step
    // reads it later.
    std::uint64_t sequence = 0;
    t.run({
        {[](auto& a) { chrome::set_visible(a, true); },
         [&](auto& a) { return t.pushes() == std::vector<json>{{false, 1}} && a.activation_policy() == Policy::Regular; },
         "the first show pushes visible with revision 1"},
        {[&](auto& a) {
             // The temporary lock ends with this statement, so set_visible can take the same lock
             // on the next line.
             sequence = t.shell->visibility.lock()->sequence;
             chrome::set_visible(a, true);
         },
         [&](auto&) { return t.shell->visibility.lock()->sequence > sequence; }, "a second show only moves the sequence"},
        {[&](auto& a) {
             (void)main(a).minimize();
             // The stored state is still visible here, so this schedule also gets its delayed
             // tries, should the window not report itself minimised at once.
             chrome::schedule_window_hidden_refresh(a);
         },
         pushed({{false, 1}, {true, 2}}), "minimising pushes hidden from a refresh"},
        {[&](auto& a) {
             (void)main(a).unminimize();
             (void)main(a).set_focus();
         },
         pushed({{false, 1}, {true, 2}, {false, 3}}), "restoring pushes visible"},
        {[](auto& a) { chrome::set_visible(a, false); },
         [&](auto& a) { return t.pushes().back() == json{true, 4} && a.activation_policy() == Policy::Accessory; },
         "closing with notifications off drops the Dock tile"},
        {[&](auto& a) {
             auto n = t.shell->notifications->lock();
             n->enabled = true;
             n->mode = Mode::Badge;
             // The window is still hidden from the step before, which this call relies on: for a
             // visible window it would leave the policy alone.
             chrome::sync_dock_policy_with_notification_mode(a);
         },
         [](auto& a) { return a.activation_policy() == Policy::Regular; }, "a badge brings the Dock tile back"},
        {[&](auto& a) {
             t.shell->notifications->lock()->mode = Mode::Banner;
             chrome::sync_dock_policy_with_notification_mode(a);
         },
         [](auto& a) { return a.activation_policy() == Policy::Accessory; }, "banners take it away again"},
        {[&](auto& a) {
             // This show is revision 5. No condition checks that push, but the next hide is
             // expected as revision 6 because of it.
             chrome::set_visible(a, true);
             (void)a.create_window({.label = "preview-1", .inner_size = {300, 200}, .visible = true}, {.url = "about:blank"});
         },
         [](auto& a) { return chrome::preview_window::has_open_preview_windows(a); }, "a preview window opens"},
        {[](auto& a) { chrome::set_visible(a, false); },
         [&](auto& a) { return t.pushes().back() == json{true, 6} && a.activation_policy() == Policy::Regular; },
         "hiding beside a preview keeps the Dock tile"},
        {[](auto& a) { (void)a.window("preview-1")->destroy(); },
         [](auto& a) { return a.activation_policy() == Policy::Accessory; }, "closing the last preview applies the policy"},
        {[&](auto& a) {
             // Revision 7, the last one pushed in this test.
             chrome::set_visible(a, true);
             // Without the observer the cover goes unnoticed until the page asks.
             t.shell->occlusion_observer.lock()->reset();
         },
         // The window manager raises main when it takes the focus: only then can a window cover it.
         [&](auto& a) { return t.pushes().back() == json{false, 7} && main(a).is_focused().value_or(false); },
         "main is shown again"},
        {[&](auto& a) {
             // The cover does not take the focus, which would schedule a refresh.
             auto cover = a.create_window({.label = "cover", .inner_size = {1600, 1000}, .position = velloro::framework::Position{0, 0},
                                           .visible = true, .focused = false, .decorations = false},
                                          {.url = "about:blank"});
             (void)cover->set_position({0, 0});
         },
         [&](auto& a) {
             // Both halves are needed: the system already reports main as covered, yet the last
             // push is still revision 7. The change is thus there to be found when the page asks.
             return t.pushes().back() == json{false, 7} && chrome::visibility::macos_occlusion::is_window_occluded(main(a));
         },
         "a window covers main"},
        {[](auto& a) { ChromeApp::eval(a, "ask('window_visibility_get')"); },
         [&](auto&) { return !t.answer("window_visibility_get").is_null(); }, "the page asks"},
    });
    // The command computes the state itself, finds visible turned into hidden and raises the
    // revision from 7 to 8 before it answers.
    EXPECT_EQ(t.answer("window_visibility_get")["value"], json::parse(R"({"hidden":true,"revision":8})"));
    EXPECT_EQ(t.pushes().back(), (json{false, 7})) << "the answer carries the change; nothing is pushed";
}

// The order of the themes matters: dark is stored first, so that the later wait for an empty
// stored theme proves that "system" cleared it.
TEST(Visibility, ThemeIsMatchedExactlyAndOnlyWindowMainStoresIt) {
    ChromeApp t;
    auto answered = [&t](std::string expected_error) {
        return [&t, expected_error](const velloro::framework::App&) {
            // A null answer means that none has arrived yet. A success has no error field and
            // reads as an empty text, so answered("") waits for success. The same command is asked
            // repeatedly, and comparing the text keeps an earlier, different outcome from
            // satisfying the wait.
            const json a = t.answer("window_set_theme");
            return !a.is_null() && a.value("error", "") == expected_error;
        };
    };
    bool dark_seen = false;
    t.run({
        {[](auto& a) { chrome::set_visible(a, true); }, [&](auto&) { return !t.pushes().empty(); }, "shown"},
        {[](auto& a) { ChromeApp::eval(a, "ask('window_set_theme', {theme: 'Dark'})"); },
         answered("Unsupported window theme: Dark"), "Dark is not a theme"},
        {[](auto& a) { ChromeApp::eval(a, "ask('window_set_theme', {theme: 'dark'})"); }, answered(""), "dark"},
        {[](auto& a) { ChromeApp::eval(a, "media()"); },
         [&](auto& a) {
             // Replies without a "dark" field count as false, and one true reply is enough to
             // settle the flag.
             for (const auto& r : t.all()) dark_seen = dark_seen || r.value("dark", false);
             // The page may have replied before the theme reached it, so each unsuccessful check
             // asks for a new reply.
             if (!dark_seen) ChromeApp::eval(a, "media()");
             return dark_seen;
         },
         "the page follows the dark theme"},
        {[&](auto& a) {
             // The stored theme is an optional, and an empty one compares unequal to Dark, so this
             // also fails when nothing was stored.
             EXPECT_EQ(*t.shell->theme.lock(), velloro::framework::Theme::Dark);
             ChromeApp::eval(a, "ask('window_set_theme', {theme: 'system'})");
         },
         [&](auto&) { return !t.shell->theme.lock()->has_value(); }, "system follows the system again"},
        {[](auto& a) { ChromeApp::eval(a, "ask('window_set_theme', {theme: 5})"); },
         answered("invalid args `theme` for command `window_set_theme`: invalid type: 5, expected a string"),
         "a number is an argument error"},
    });
}
