// Windows, their events, the activation policy and the application's life cycle.
#include <gtk/gtk.h>

#include <csignal>

#include "app_fixture.hpp"

namespace {

using Kind = fw::WindowEvent::Kind;

// Log that the window event handlers append to and the waiting conditions poll. The tests declare
// it before the application and capture it by reference, so it has to outlive run().
struct Events {
    std::vector<std::pair<std::string, Kind>> seen;
    // Read by the close test's handler alone; it starts true, so the first close request is
    // refused until the test flips it.
    bool prevent = true;
    // Searches the whole history and consumes nothing, so an event seen once keeps matching until
    // seen is cleared.
    bool has(const std::string& label, Kind k) const {
        for (auto& [l, e] : seen)
            if (l == label && e == k) return true;
        return false;
    }
};

// Builds a blank window whose label doubles as its title. It stays hidden unless visible is
// passed, and its 200x150 minimum lies below the sizes the tests ask for, so that limit does not
// alter them.
fw::Window make(fw::App& app, const std::string& label, bool visible = false) {
    auto w = app.create_window({.label = label, .title = label, .inner_size = {420, 300},
                                .min_inner_size = fw::Size{200, 150}, .visible = visible},
                               {.url = "about:blank"});
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    return *w;
}

// Closes the same window twice: the first request is refused and must leave the window alive, the
// second is let through and must end in Destroyed. Each stage starts from a condition on the event
// log, because the events are not assumed to have arrived when close() returns.
TEST(Window, CreatedHiddenThenShownAndCloseRequestsCanBeRefused) {
    Events events;
    fw::Builder builder;
    builder
        .on_window_event([&](fw::App&, fw::Window& w, const fw::WindowEvent& e) {
            // Logged before the refusal below, so a refused request still counts as seen and can
            // release the first wait.
            events.seen.emplace_back(w.label(), e.kind);
            if (e.kind == Kind::CloseRequested && events.prevent) e.prevent_close();
        })
        .setup([&](fw::App& app) -> std::expected<void, std::string> {
            arm_deadline(app, 20);
            auto w = make(app, "main");
            EXPECT_EQ(w.is_visible(), false);
            EXPECT_FALSE(app.create_window({.label = "main"}, {}));  // labels are unique
            EXPECT_TRUE(w.show());
            EXPECT_EQ(w.is_visible(), true);
            EXPECT_TRUE(w.close());
            // The callbacks can run after this setup function has returned, so they hold their own
            // copies of the application handle and the window instead of references to its
            // parameter and locals.
            fw::App a = app;
            when(a, [&] { return events.has("main", Kind::CloseRequested); }, [&, a, w] {
                EXPECT_TRUE(w.is_alive());
                EXPECT_TRUE(a.window("main"));
                // Cleared before the second close(): in the other order the handler could refuse
                // again, and the Destroyed event awaited below would not come.
                events.prevent = false;
                EXPECT_TRUE(w.close());
                // Waits for Destroyed, since CloseRequested is already in the log from the first
                // attempt and would match at once.
                when(a, [&] { return events.has("main", Kind::Destroyed); }, [&, a, w] {
                    EXPECT_FALSE(w.is_alive());
                    EXPECT_FALSE(a.window("main"));
                    EXPECT_FALSE(a.webview("main"));
                    // The copied handle outlives its window, so a call on it reports an error that
                    // names the label. ASSERT_FALSE guards the next line: error() may be read only
                    // when the result holds no value.
                    auto gone = w.show();
                    ASSERT_FALSE(gone);
                    EXPECT_EQ(gone.error().message, "the window `main` is closed");
                    a.exit(0);
                });
            });
            return {};
        });
    // build() is called on an rvalue, so the builder is given up here and must not be used
    // afterwards.
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    // run() returns the code passed to exit(), here the 0 from the innermost callback. The locals
    // captured by reference stay valid because this call blocks until then.
    EXPECT_EQ(app->run(nullptr), 0);
}

TEST(Window, ReportsMoveResizeAndMaximiseAndAnswersFrameQueries) {
    Events events;
    fw::Builder builder;
    builder.on_window_event([&](fw::App&, fw::Window& w, const fw::WindowEvent& e) { events.seen.emplace_back(w.label(), e.kind); })
        .setup([&](fw::App& app) -> std::expected<void, std::string> {
            arm_deadline(app, 20);
            auto w = make(app, "main", true);
            fw::App a = app;
            // Lets the size report of the newly shown window arrive first, so that it cannot be
            // mistaken for the answer to set_size().
            when(a, [&] { return events.has("main", Kind::Resized); }, [&, a, w] {
                // Without this the Resized entry that ended the first wait would also satisfy its
                // half of the next condition.
                events.seen.clear();
                EXPECT_TRUE(w.set_size({500, 380}));
                EXPECT_TRUE(w.set_position({60, 70}));
                // Size and position are separate requests whose reports may come in either order,
                // so the frame is queried once both are logged.
                when(a, [&] { return events.has("main", Kind::Resized) && events.has("main", Kind::Moved); }, [&, a, w] {
                    EXPECT_EQ(w.inner_size(), (fw::Size{500, 380}));
                    auto monitor = w.current_monitor();
                    // Two levels are checked: the query succeeded, and it found a monitor. Both
                    // must hold before the double dereference below.
                    ASSERT_TRUE(monitor && *monitor);
                    // Together with the count of one monitor below, this ties the test to a
                    // display with a single 1600x1000 screen.
                    EXPECT_EQ((*monitor)->frame.size, (fw::Size{1600, 1000}));
                    auto primary = w.primary_monitor();
                    ASSERT_TRUE(primary && *primary);
                    EXPECT_EQ(w.available_monitors()->size(), 1u);
                    EXPECT_TRUE(w.maximize());
                    // Polls the state itself; a failed query becomes false through value_or and
                    // just means waiting longer.
                    when(a, [w] { return w.is_maximized().value_or(false); }, [a, w] {
                        EXPECT_TRUE(w.unmaximize());
                        EXPECT_TRUE(w.minimize());
                        when(a, [w] { return w.is_minimized().value_or(false); }, [a] { a.exit(0); });
                    });
                });
            });
            return {};
        });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
}

TEST(Window, AccessoryPolicySkipsTheTaskbarForExistingAndNewWindows) {
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        // Reads the hint from the GTK window itself, so the framework's own record of the policy
        // cannot hide a window that was not updated. It captures nothing, so the delayed callbacks
        // can copy it freely.
        auto skip = [](const fw::Window& w) {
            return gtk_window_get_skip_taskbar_hint(GTK_WINDOW(*w.native_handle())) == TRUE;
        };
        auto first = make(app, "main");
        EXPECT_FALSE(skip(first));
        app.set_activation_policy(fw::ActivationPolicy::Accessory);
        EXPECT_EQ(app.activation_policy(), fw::ActivationPolicy::Accessory);
        fw::App a = app;
        // The policy getter is checked at once, but the hints on existing windows are checked from
        // a later callback, which leaves the change a turn of the loop to reach them.
        after(a, 0, [a, first, skip] {
            EXPECT_TRUE(skip(first));
            // Created while Accessory is in force, so it must start with the hint set; the first
            // window covers the case of a policy change after creation.
            auto second = a.create_window({.label = "second"}, {});
            ASSERT_TRUE(second);
            EXPECT_TRUE(skip(*second));
            a.set_activation_policy(fw::ActivationPolicy::Regular);
            after(a, 0, [a, first, second, skip] {
                EXPECT_FALSE(skip(first));
                EXPECT_FALSE(skip(*second));
                a.exit(0);
            });
        });
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
}

TEST(Window, MoveDragStartsFromTheLastPointerPress) {
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        auto w = make(app, "main", true);
        EXPECT_TRUE(w.set_position({100, 100}));
        // Has to come before the press made below, because the refusal depends on no press having
        // been seen yet.
        auto none = w.start_dragging();
        EXPECT_FALSE(none);
        if (!none) {
            EXPECT_EQ(none.error().message, "no pointer press to move the window from");
        }
        fw::App a = app;
        // gtk_widget_get_window() gives null until the widget is realized, so the event is built
        // after a delay rather than during setup.
        after(a, 300, [a, w] {
            // A press as GTK delivers it to the page (tests share one display, so no real click).
            auto* view = static_cast<GtkWidget*>(*w.webview()->native_handle());
            GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
            // gdk_event_free() releases the event's window, so the event needs a reference of its
            // own; without g_object_ref the view's window would lose one it still needs.
            press->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
            press->button.button = 1;
            // Root coordinates: with the window asked to be at (100, 100) and 420x300 in size,
            // (150, 150) lies 50 pixels inside its corner.
            press->button.x_root = 150;
            press->button.y_root = 150;
            press->button.time = GDK_CURRENT_TIME;
            // A hand-made event has no device until one is set; this gives it the pointer that a
            // real click would carry.
            gdk_event_set_device(press, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
            // Delivery is synchronous, so the handlers have seen the press when this returns; the
            // event can be freed and the drag started straight away.
            gtk_widget_event(view, press);
            gdk_event_free(press);
            auto started = w.start_dragging();
            EXPECT_TRUE(started) << (started ? "" : started.error().message);
            a.exit(0);
        });
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
}

struct Counter {
    int value = 0;
};

TEST(Application, ExitRunsTheExitEventWhileWindowsExistThenRefusesWork) {
    std::vector<fw::RunEvent::Kind> kinds;
    bool window_at_exit = false;
    // Filled during setup and kept past run(), to check what a handle still answers once the
    // application has ended.
    std::optional<fw::App> handle;
    fw::Builder builder;
    builder.manage(Counter{41}).setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        handle = app;
        make(app, "main");
        // state() gives access to the managed object itself, not a copy: 41 becomes 42 here, and
        // 42 is read back through the kept handle after run().
        app.state<Counter>().value++;
        // State is looked up by type, so a string is absent here and found once the next line has
        // added one, even though setup is already running.
        EXPECT_FALSE(app.try_state<std::string>());
        app.manage(std::string("late"));
        // Only records the request: the rest of setup still runs, and so does the Ready event.
        app.exit(3);
        app.exit(4);  // only the first request counts
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    int code = app->run([&](fw::App& a, const fw::RunEvent& e) {
        kinds.push_back(e.kind);
        if (e.kind == fw::RunEvent::Kind::Exit) {
            // Windows must still exist while the Exit event is handled, so that a handler can read
            // them. The optional is tested before it is dereferenced.
            window_at_exit = a.window("main").has_value() && a.window("main")->is_alive();
            EXPECT_EQ(e.exit_code, 3);
            // New work is already refused during the Exit event, not just after run() has
            // returned.
            EXPECT_FALSE(a.dispatch([] {}));
        }
    });
    EXPECT_EQ(code, 3);
    // Exact sequence: Ready comes even though exit was requested in setup, and Exit comes once
    // despite two requests.
    EXPECT_EQ(kinds, (std::vector{fw::RunEvent::Kind::Ready, fw::RunEvent::Kind::Exit}));
    EXPECT_TRUE(window_at_exit);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->state<Counter>().value, 42);
    EXPECT_EQ(*handle->try_state<std::string>(), "late");
    // After the end the handle still reads managed state, as above, but takes no more work for the
    // loop or for a background thread.
    EXPECT_FALSE(handle->dispatch([] {}));
    EXPECT_FALSE(handle->spawn_blocking([] {}));
}

TEST(Application, SigtermRunsTheOrderlyExitWithStatusZero) {
    bool exited = false;
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        make(app, "main", true);
        // The thread captures nothing, so it can be detached without depending on the test's
        // locals.
        std::thread([] {
            // Gives the loop time to start. The default action of SIGTERM would end the whole test
            // process, so reaching the checks after run() depends on the signal being handled.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(::getpid(), SIGTERM);
        }).detach();
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run([&](fw::App&, const fw::RunEvent& e) { exited |= e.kind == fw::RunEvent::Kind::Exit; }), 0);
    EXPECT_TRUE(exited);
}

TEST(Application, FailedSetupEndsWithItsErrorAndStillRunsTheExit) {
    bool exited = false;
    fw::Builder builder;
    // The return type is spelled out because deduction would give std::unexpected itself rather
    // than the std::expected that setup has to return.
    builder.setup([](fw::App&) -> std::expected<void, std::string> { return std::unexpected("no window today"); });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    // Started after build(), so the captured text comes from run() alone. Each capture must be
    // ended by GetCapturedStderr before another can begin.
    testing::internal::CaptureStderr();
    int code = app->run([&](fw::App&, const fw::RunEvent& e) { exited |= e.kind == fw::RunEvent::Kind::Exit; });
    std::string err = testing::internal::GetCapturedStderr();
    // No exit() call supplies a code here; the 1 comes from the failed setup.
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(exited);
    EXPECT_NE(err.find("no window today"), std::string::npos) << err;
}

TEST(Application, TasksDispatchedBeforeTheLoopRunAfterTheSetupStep) {
    std::vector<std::string> order;
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        order.push_back("setup");
        (void)app.dispatch([&order] { order.push_back("from setup"); });
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    // Another thread hands work over before the loop starts, as a later start's activation can.
    std::thread([handle = app->handle(), &order] {
        // Inside the thread, ASSERT_TRUE returns from this lambda and not from the test. The join
        // below ensures both tasks are queued before run() is called.
        ASSERT_TRUE(handle.dispatch([&order] { order.push_back("early"); }));
        ASSERT_TRUE(handle.dispatch([handle, &order] {
            order.push_back("early 2");
            // Requested while "from setup" is still queued behind this task; the order expected
            // below includes that entry, so work accepted before the exit must still run.
            handle.exit(0);
        }));
    }).join();
    EXPECT_EQ(app->run([](fw::App&, const fw::RunEvent&) {}), 0);
    // Setup runs inside run(), after the thread has queued its two tasks, yet its own entry comes
    // first: the queue waits for it. The task that setup adds then lands behind the two early
    // ones, giving first in, first out.
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "early", "early 2", "from setup"}));
}

TEST(Application, OpenedUrlsAndReopenArriveAsRunEvents) {
    std::vector<std::string> urls;
    int reopens = 0;
    fw::Builder builder;
    builder.setup([&](fw::App& app) -> std::expected<void, std::string> {
        arm_deadline(app, 20);
        // Captures the handle by value because the detached thread may outlast the setup call.
        std::thread([app] {
            app.deliver_opened_urls({"velloro://a", "velloro://b"});
            app.deliver_reopen();
            // Comes last, so both deliveries are made before the application is asked to end.
            app.exit(0);
        }).detach();
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    app->run([&](fw::App&, const fw::RunEvent& e) {
        // Appends instead of assigning, so the check holds whether the URLs come in one event or
        // several, as long as their order is kept.
        if (e.kind == fw::RunEvent::Kind::Opened) urls.insert(urls.end(), e.urls.begin(), e.urls.end());
        if (e.kind == fw::RunEvent::Kind::Reopen) ++reopens;
    });
    EXPECT_EQ(urls, (std::vector<std::string>{"velloro://a", "velloro://b"}));
    EXPECT_EQ(reopens, 1);
}

}  // namespace

namespace {

TEST(Window, FullyCoveredWindowReportsOcclusion) {
    Events events;
    fw::Builder builder;
    builder.on_window_event([&](fw::App&, fw::Window& w, const fw::WindowEvent& e) { events.seen.emplace_back(w.label(), e.kind); })
        .setup([&](fw::App& app) -> std::expected<void, std::string> {
            arm_deadline(app, 40);
            // Without decorations there is no title bar or border to hide as well: the area to
            // cover runs from (40, 40) to (240, 190).
            auto under = app.create_window({.label = "under", .inner_size = {200, 150}, .position = fw::Position{40, 40},
                                            .visible = true, .decorations = false},
                                           {.url = "about:blank"});
            EXPECT_TRUE(under);
            fw::App a = app;
            // Tests share one display: other windows may come and go over "under" too, so this waits for
            // the state our own cover brings rather than for the first event.
            after(a, 300, [&, a, under = *under] {
                EXPECT_TRUE(cover_at(a, {0, 0}));
                // A failed query counts as not covered yet, so the wait goes on until the state is
                // really reported.
                when(a, [under] { return under.is_occluded().value_or(false); }, [&, a] {
                    // The state alone is not enough: the change must also have been announced
                    // through the event handler by then.
                    EXPECT_TRUE(events.has("under", Kind::Occluded));
                    a.exit(0);
                }, 30000);
            });
            return {};
        });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
}

}  // namespace

namespace {

TEST(Application, DefaultIconComesFromPngBytes) {
    fw::Builder builder;
    builder.setup([](fw::App& app) -> std::expected<void, std::string> {
        const std::uint8_t junk[] = {1, 2, 3};
        EXPECT_FALSE(app.set_icon_png(junk));
        // Rejected bytes must leave GTK's default icon list empty, which is a null GList. The list
        // is shared by the whole process, so this is checked before a valid icon is set.
        EXPECT_EQ(gtk_window_get_default_icon_list(), nullptr);
        // An image larger than any window icon is decoded at 256 pixels on its longer side.
        struct Case {
            int width, height, icon_width, icon_height;
        };
        // 32x32 is kept and not enlarged. 1024x512 is scaled by 256/1024 to 256x128, and 300x1200
        // by 256/1200 to 64x256, so both the wide and the tall case keep their proportions.
        for (const Case c : {Case{32, 32, 32, 32}, Case{1024, 512, 256, 128}, Case{300, 1200, 64, 256}}) {
            GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, c.width, c.height);
            // A new pixbuf's pixels are uninitialised, so they are filled before being encoded.
            gdk_pixbuf_fill(image, 0x3366ccff);
            gchar* png = nullptr;
            gsize size = 0;
            EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &png, &size, "png", nullptr, nullptr));
            g_object_unref(image);
            EXPECT_TRUE(app.set_icon_png({reinterpret_cast<const std::uint8_t*>(png), size}));
            // The encoded bytes are released before the icon is read back, so the icon must not
            // depend on the caller's buffer.
            g_free(png);
            GList* icons = gtk_window_get_default_icon_list();
            // Stays at one through all three rounds: a new icon replaces the earlier one instead
            // of being added to it.
            EXPECT_EQ(g_list_length(icons), 1u);
            if (icons) {
                EXPECT_EQ(gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)), c.icon_width) << c.width << "x" << c.height;
                EXPECT_EQ(gdk_pixbuf_get_height(GDK_PIXBUF(icons->data)), c.icon_height) << c.width << "x" << c.height;
            }
            // Frees the list cells alone; the pixbufs in them still belong to GTK.
            g_list_free(icons);
        }
        bool off_main = true;
        std::thread([&] { off_main = app.set_icon_png(junk); }).join();
        EXPECT_FALSE(off_main);
        app.exit(0);
        return {};
    });
    auto app = std::move(builder).build(test_context({}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->run(nullptr), 0);
}

}  // namespace
