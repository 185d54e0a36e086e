// The C occlusion bridge: its null rules, and callbacks while a window is covered and uncovered until
// the observer is removed.
#include "velloro/framework/native_occlusion.h"

#include "app_fixture.hpp"

namespace {

struct Seen {
    // One entry for each callback, in arrival order, so back() is the last state reported and
    // size() shows whether another callback came.
    std::vector<bool> calls;
};

void record(void* context, bool occluded) { static_cast<Seen*>(context)->calls.push_back(occluded); }

TEST(NativeOcclusion, NullRulesAndCallbacksForCoverAndUncoverUntilRemoved) {
    Seen seen;
    EXPECT_FALSE(velloro_macos_window_is_occluded(nullptr));
    // Leaving out either the window or the callback yields a null token, so a caller can tell that
    // nothing was registered; removing that null token must then do nothing.
    EXPECT_EQ(velloro_macos_observe_window_occlusion(nullptr, &seen, record), nullptr);
    velloro_macos_remove_occlusion_observer(nullptr);
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 60);
        // Away from the corner where other tests' windows open: uncovering must not wait for them.
        auto under = app.create_window({.label = "under", .inner_size = {200, 150}, .position = fw::Position{1040, 540},
                                        .visible = true, .decorations = false},
                                       {.url = "about:blank"});
        if (!under) return std::unexpected(under.error().message);
        void* native = *under->native_handle();
        EXPECT_EQ(velloro_macos_observe_window_occlusion(native, &seen, nullptr), nullptr);
        void* token = velloro_macos_observe_window_occlusion(native, &seen, record);
        EXPECT_NE(token, nullptr);
        fw::App a = app;
        after(a, 300, [&, a, native, token] {
            auto cover = cover_at(a, {1000, 500});
            ASSERT_TRUE(cover);
            // The direct query and the last callback must agree before the test goes on. The
            // empty() check comes first because back() on an empty vector is undefined.
            when(a, [&, native] { return velloro_macos_window_is_occluded(native) && !seen.calls.empty() && seen.calls.back(); },
                 [&, a, native, token, cover = *cover] {
                     (void)cover.hide();
                     // No empty() check is needed here: the outer wait ended with an entry in
                     // calls, and nothing erases entries.
                     when(a, [&, native] { return !velloro_macos_window_is_occluded(native) && !seen.calls.back(); },
                          [&, a, token, cover] {
                              velloro_macos_remove_occlusion_observer(token);
                              // The count is taken after removal and before the cover is shown
                              // again. A registration that survived removal would report the new
                              // covering within the second that follows and raise the count.
                              const auto calls = seen.calls.size();
                              (void)cover.show();
                              after(a, 1000, [&, a, calls] {
                                  EXPECT_EQ(seen.calls.size(), calls) << "no callback after removal";
                                  a.exit(0);
                              });
                          }, 30000);
                 }, 30000);
        });
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
}

}  // namespace
